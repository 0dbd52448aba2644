#!/usr/bin/env bash
# Runs a command while "the machine" has a mount that never answers: in a mount namespace of its own (with
# private mounts, so that nothing of it reaches the machine's mounts or anyone else's processes), a FUSE file
# system whose statfs never answers (qvtesthungfs of the build tree) is mounted on a temporary folder, a
# statfs of it is left waiting in the background, and the command runs beside it. Afterwards the file system
# answers and goes. For showing that no test depends on the machine's mounts, for example:
#   scripts/hung-mount-run.sh build/plain ctest --test-dir build/plain -R 'launcher_EndToEnd|metrics_'
# Needs the right to make a mount namespace and mount FUSE (root) and a build with libfuse3.
#   scripts/hung-mount-run.sh <build tree> <command> [arguments...]
set -euo pipefail

if [ "${QV_HUNG_MOUNT_INSIDE:-}" != 1 ]; then
    exec env QV_HUNG_MOUNT_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi
unset QV_HUNG_MOUNT_INSIDE
tree=$1
shift
hungfs="$tree/tests/qvtesthungfs"
if [ ! -x "$hungfs" ]; then
    echo "hung-mount-run: no $hungfs (a build with libfuse3 makes it)" >&2
    exit 2
fi

folder=$(mktemp -d /tmp/qv-hung-mount.XXXXXX)
"$hungfs" "$folder" &
server=$!
for _ in $(seq 1 500); do
    if grep -q " ${folder} " /proc/self/mountinfo; then break; fi
    sleep 0.01
done
if ! grep -q " ${folder} " /proc/self/mountinfo; then
    echo "hung-mount-run: $folder could not be mounted" >&2
    kill "$server" 2>/dev/null || true
    rmdir "$folder"
    exit 2
fi
# A look at the mount that waits until the end: the mount really does not answer.
stat -f "$folder" >/dev/null 2>&1 &
echo "hung-mount-run: $folder does not answer; running $*"

status=0
"$@" || status=$?

kill -TERM "$server"
wait "$server" || true
wait || true
rmdir "$folder" 2>/dev/null || true
echo "hung-mount-run: the command ended with status $status"
exit "$status"
