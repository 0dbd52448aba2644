#!/usr/bin/env bash
# Configures and builds one flavour of the project in build/<flavour>.
#   [QV_TARGETS="target ..."] scripts/build.sh plain|asan|tsan|x86|newjdk [extra cmake arguments]
# x86 is the 32-bit build (-m32, i386 sysroot from scripts/sysroot-i386.sh, tests run under qemu-i386).
# newjdk is the plain build of the JVM tests only (target qvjvmtests), run on the newest JDK 21 or later under
# /usr/lib/jvm (scripts/newer-jdk.sh) while the agent still compiles against JDK 17's headers; without such a
# JDK it says so and builds nothing.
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
    x86)   scripts/sysroot-i386.sh build/sysroot-i386
           args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_FUZZ=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" -DQV_I386_SYSROOT="$PWD/build/sysroot-i386") ;;
    newjdk) runtime=$(scripts/newer-jdk.sh)
            if [ -z "$runtime" ]; then
                echo "newjdk: no JDK 21 or later under /usr/lib/jvm, nothing to build"
                exit 0
            fi
            echo "newjdk: the JVM tests run on $runtime"
            args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_FUZZ=OFF
                  -DQV_RUNTIME_JAVA_HOME="$runtime")
            QV_TARGETS=${QV_TARGETS:-qvjvmtests} ;;
    *) echo "unknown flavour '$flavour'" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" "${args[@]}" "$@" >/dev/null
# QV_TARGETS: build only these targets (blank-separated) instead of everything.
targets=()
for target in ${QV_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "build/$flavour" -j "$jobs" "${targets[@]}"
