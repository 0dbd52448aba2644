#!/usr/bin/env bash
# CTest's emulator for the 32-bit x86 build: runs one test program under qemu-i386 (user-mode emulation,
# host root as the library root).
#   qemu-i386-run.sh <qemu-i386> <program> [arguments...]
#
# Two differences from a real 32-bit kernel are evened out here, and the test gets a mount namespace of its
# own (below):
# - Under qemu-user the kernel serves a 64-bit process, so ext4 hands out 64-bit directory cookies, which
#   the i386 APR's readdir() cannot hold (apr_dir_read fails with EOVERFLOW). Temporary directories go to a
#   tmpfs (/dev/shm) when TMPDIR is unset or not on a tmpfs.
# - GoogleTest cases listed in qemu-i386-skip.txt (features qemu-user lacks) are filtered out, unless the
#   caller set GTEST_FILTER itself.
set -euo pipefail
qemu=$1
program=$2
shift 2

tmp=${TMPDIR:-/tmp}
if [ "$(stat -f -c %T "$tmp" 2>/dev/null || true)" != "tmpfs" ] &&
    [ "$(stat -f -c %T /dev/shm 2>/dev/null || true)" = "tmpfs" ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

if [ -z "${GTEST_FILTER:-}" ]; then
    name=$(basename "$program")
    skip=()
    while read -r binary pattern _; do
        case "$binary" in ''|'#'*) continue ;; esac
        if [ "$binary" = "$name" ]; then skip+=("$pattern"); fi
    done < "$(dirname "$0")/qemu-i386-skip.txt"
    if [ ${#skip[@]} -gt 0 ]; then
        export GTEST_FILTER="-$(IFS=:; echo "${skip[*]}")"
    fi
fi

# A mount namespace of the test's own, whose mounts are private (tests/support/OwnMountTable.h): the test
# detaches the machine's mounts there. The emulated program cannot make one itself (qemu-user runs threads of
# its own beside it).
if unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private "$qemu" -L / "$program" "$@"
fi
exec "$qemu" -L / "$program" "$@"
