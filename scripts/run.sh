#!/usr/bin/env bash
# The main job: installs what is missing and builds the two deliverables, then says what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh plain
echo
echo "Built:"
for f in build/plain/src/libqvagentcore.so build/plain/src/qvagentlauncher; do
    [ -e "$f" ] && echo "  $f ($(stat -c %s "$f") bytes)"
done
