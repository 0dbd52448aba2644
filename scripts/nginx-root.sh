#!/usr/bin/env bash
# Unpacks Debian's nginx into a folder of the build tree for the getpid hook test: the package is only
# downloaded and unpacked (dpkg -x), never installed, so no install script runs and no service starts.
#   scripts/nginx-root.sh <folder> [architecture]
# For another architecture than the machine's (i386 for the 32-bit build) the libraries nginx needs that
# the machine may lack are unpacked beside it. Cached: done again only when this script or the candidate
# version changes. Never fails the build: without the package the test says it was skipped.
set -uo pipefail
root=$1
arch=${2:-$(dpkg --print-architecture)}
packages=("nginx:$arch")
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    packages+=("libpcre2-8-0:$arch" "libcrypt1:$arch")
fi

version=$(apt-cache policy "nginx:$arch" 2>/dev/null | awk '/Candidate:/ {print $2}')
key=$( { cat "$0"; echo "${packages[*]} $version"; } | sha256sum | cut -d' ' -f1)
if [ -x "$root/usr/sbin/nginx" ] && [ "$(cat "$root/.qv-nginx-key" 2>/dev/null || true)" = "$key" ]; then
    exit 0
fi

debs="$root.debs"
rm -rf "$root" "$debs"
mkdir -p "$root" "$debs"
download() { (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]}") >/dev/null 2>&1; }
if ! download; then
    # Package lists may be missing or stale. This runs inside a build with its output hidden: sudo must
    # never wait for a password there (-n fails at once instead).
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi
    $SUDO apt-get update -qq >/dev/null 2>&1 || true
    if ! download; then
        echo "nginx-root: could not download ${packages[*]}; the nginx hook test will be skipped" >&2
        rm -rf "$root" "$debs"
        exit 0
    fi
fi
for deb in "$debs"/*.deb; do
    dpkg -x "$deb" "$root"
done
rm -rf "$debs"
echo "$key" > "$root/.qv-nginx-key"
