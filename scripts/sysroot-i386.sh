#!/usr/bin/env bash
# Assembles what the 32-bit x86 build links against, inside the build tree:
#   build/sysroot-i386   headers and libraries of Debian's i386 packages (apt-get download + dpkg -x),
#                        plus GoogleTest/GMock built with -m32 from /usr/src/googletest.
# Both parts are cached: they are rebuilt only when the package list, the installed i386 runtime
# versions, the GoogleTest sources or this script change. scripts/setup.sh installs the i386 runtime
# libraries, the multilib compilers and qemu-user this relies on.
#   scripts/sysroot-i386.sh [sysroot directory]
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${1:-build/sysroot-i386}
mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
debs="$sysroot.debs"
gtest_build="$sysroot.gtest"
jobs=${QV_JOBS:-$(nproc)}

# Development packages (headers, link-time symlinks, pkg-config files) and the runtime packages their
# symlinks point to. Transitive runtime dependencies (libcurl's) come from the installed i386 packages.
DEV_PACKAGES=(libapr1-dev libssl-dev libcurl4-openssl-dev zlib1g-dev uuid-dev libfuse3-dev)
RUNTIME_PACKAGES=(libapr1 libssl3 libcurl4 zlib1g libuuid1 libfuse3-3)

installed_versions() {
    local pkg
    for pkg in "${RUNTIME_PACKAGES[@]}"; do
        echo "$pkg:i386=$(dpkg-query -W -f='${Version}' "$pkg:i386" 2>/dev/null || echo missing)"
    done
}

sysroot_key=$( { cat "$0"; echo "${DEV_PACKAGES[*]}"; installed_versions; } | sha256sum | cut -d' ' -f1)
if [ "$(cat "$sysroot/.qv-sysroot-key" 2>/dev/null || true)" != "$sysroot_key" ]; then
    echo "sysroot-i386: assembling $sysroot"
    rm -rf "$sysroot" "$debs" "$gtest_build"
    mkdir -p "$sysroot" "$debs"
    names=()
    for pkg in "${DEV_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}"; do names+=("$pkg:i386"); done
    download() { (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "${names[@]}"); }
    if ! download; then
        # Package lists may be missing or stale (for example right after the i386 architecture was added).
        SUDO=""
        if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
        $SUDO apt-get update -qq
        download
    fi
    for deb in "$debs"/*.deb; do
        dpkg -x "$deb" "$sysroot"
    done
    # Absolute symlinks (if any) would point into the host; point them into the sysroot instead.
    while IFS= read -r link; do
        target=$(readlink "$link")
        case "$target" in
            /*) ln -sfnr "$sysroot$target" "$link" ;;
        esac
    done < <(find "$sysroot" -type l)
    echo "$sysroot_key" > "$sysroot/.qv-sysroot-key"
fi

gtest_key=$( { echo "$sysroot_key"; dpkg-query -W -f='${Version}' googletest 2>/dev/null || true; } |
    sha256sum | cut -d' ' -f1)
if [ "$(cat "$sysroot/.qv-gtest-key" 2>/dev/null || true)" != "$gtest_key" ]; then
    echo "sysroot-i386: building GoogleTest for 32-bit"
    rm -rf "$gtest_build"
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$sysroot/usr" \
        -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu -DBUILD_GMOCK=ON "${launcher[@]}" >/dev/null
    cmake --build "$gtest_build" -j "$jobs" >/dev/null
    cmake --install "$gtest_build" >/dev/null
    echo "$gtest_key" > "$sysroot/.qv-gtest-key"
fi
