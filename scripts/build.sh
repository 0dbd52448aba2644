#!/usr/bin/env bash
# Configures and builds one flavour of the project in build/<flavour>.
#   scripts/build.sh plain|asan|tsan [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-plain}
shift || true
jobs=${QV_JOBS:-$(nproc)}

case "$flavour" in
    plain) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON) ;;
    asan)  args=(-DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=address
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_BUILD_FUZZ=ON) ;;
    tsan)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF) ;;
    *) echo "unknown flavour '$flavour'" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour" -j "$jobs"
