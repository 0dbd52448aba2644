#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the plain build, the JVM tests again on a newer
# JDK (21 or later) when one is under /usr/lib/jvm, the AddressSanitizer + UndefinedBehaviorSanitizer build
# (with a bounded run of each fuzz target), the ThreadSanitizer build and the 32-bit x86 build, whose tests
# CTest runs under qemu-i386.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=${QV_JOBS:-$(nproc)}
fuzz_seconds=${QV_FUZZ_SECONDS:-60}

run_ctest() {
    ctest --test-dir "build/$1" -j "$jobs" --output-on-failure
}

# Each flavour's build and test time is printed when it ends (and at the end, all of them), so a slow one shows.
# A flavour whose tests all passed leaves its build tree behind only with QV_KEEP_BUILDS=1: the five trees
# together would need twice the disk of the largest one (a failed flavour's tree stays for a look).
run_start=$SECONDS
flavour_start=$SECONDS
timings=()
flavour_done() {
    local took=$((SECONDS - flavour_start))
    timings+=("$(printf '%-8s %4dm%02ds' "$1" $((took / 60)) $((took % 60)))")
    echo "=== $1 took $((took / 60))m$((took % 60))s"
    if [ "${QV_KEEP_BUILDS:-0}" != 1 ]; then
        rm -rf "build/$1"
    fi
    flavour_start=$SECONDS
}

mkdir -p build
echo "=== free disk space for the build trees: $(df -h --output=avail build | tail -n 1 | tr -d ' ')"

echo "=== plain build"
scripts/build.sh plain
run_ctest plain

flavour_done plain

# The JVM tests (label jvm) on the newest JDK 21 or later; the plain build ran them on JDK 17.
newer_jdk=$(scripts/newer-jdk.sh)
if [ -n "$newer_jdk" ]; then
    echo "=== JVM tests on $newer_jdk"
    scripts/build.sh newjdk
    ctest --test-dir build/newjdk -L jvm -j "$jobs" --output-on-failure
    flavour_done newjdk
else
    echo "=== JVM tests on a newer JDK skipped: no JDK 21 or later under /usr/lib/jvm"
fi

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan
# Every fuzz target runs for a bounded time, all of them side by side.
fuzzers=$(find build/asan/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort || true)
pids=()
for f in $fuzzers; do
    name=$(basename "$f")
    echo "--- $name for ${fuzz_seconds}s"
    mkdir -p "build/asan/corpus/$name"
    "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "build/asan/corpus/$name" > "build/asan/$name.log" 2>&1 &
    pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
        echo "--- ${entry#*:} failed:"
        tail -n 60 "build/asan/${entry#*:}.log"
        fuzz_failed=1
    fi
done
# Coverage must grow well past the harness: each target's last "cov:" figure (edges) reaches its floor in
# fuzz/coverage-floors.txt, or the default floor there for a target not listed.
for f in $fuzzers; do
    name=$(basename "$f")
    floor=$(awk -v n="$name" '$1 == n { print $2 }' fuzz/coverage-floors.txt)
    floor=${floor:-$(awk '$1 == "default" { print $2 }' fuzz/coverage-floors.txt)}
    cov=$(grep -o 'cov: [0-9]*' "build/asan/$name.log" | tail -n 1 | awk '{ print $2 }' || true)
    if [ -z "$cov" ] || [ "$cov" -lt "$floor" ]; then
        echo "--- $name: coverage ${cov:-unknown} below its floor $floor"
        fuzz_failed=1
    else
        echo "--- $name: coverage $cov (floor $floor)"
    fi
done
[ "$fuzz_failed" -eq 0 ] || exit 1

flavour_done asan

echo "=== ThreadSanitizer build"
scripts/build.sh tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest tsan

flavour_done tsan

echo "=== 32-bit x86 build (tests under qemu-i386)"
scripts/build.sh x86
# Every test runs under the emulator, many times slower and heavier per process: half as many side by side
# keep the timing of its threads (forks, time-outs, CPU-time readings) near what the tests allow.
x86_jobs=$(( (jobs + 1) / 2 ))
ctest --test-dir build/x86 -j "$x86_jobs" --output-on-failure
flavour_done x86
total=$((SECONDS - run_start))
echo "=== times (build and tests per flavour):"
printf '    %s\n' "${timings[@]}"
echo "    total    $((total / 60))m$((total % 60))s"
