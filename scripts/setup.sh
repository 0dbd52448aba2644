#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the agent. Idempotent: runs
# apt-get update and apt-get install only when a package is missing.
set -euo pipefail

PACKAGES=(
    cmake g++ make pkg-config ccache clang
    libapr1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    openjdk-17-jdk-headless
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
