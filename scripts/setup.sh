#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the agent. Idempotent: runs
# apt-get update and apt-get install only when a package is missing. The 32-bit x86 build needs the
# i386 architecture (added once), the multilib compilers, qemu-user and the i386 runtime libraries; its
# headers and link-time libraries are assembled inside the build tree by scripts/sysroot-i386.sh.
# liblttng-ust-dev and lttng-tools serve the event road benchmark's peer (optional for the build); gdb prints
# the native stacks of a hung JVM test.
set -euo pipefail

PACKAGES=(
    cmake g++ make pkg-config ccache clang lld
    libapr1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    openjdk-17-jdk-headless gdb
    liblttng-ust-dev lttng-tools
    libfuse3-dev
    gcc-multilib g++-multilib qemu-user
    libapr1:i386 libssl3:i386 libcurl4:i386 zlib1g:i386 libuuid1:i386 libfuse3-3:i386
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need_update=false
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture"
    $SUDO dpkg --add-architecture i386
    need_update=true
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -gt 0 ] || $need_update; then
    $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
