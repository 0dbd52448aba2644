#!/usr/bin/env bash
# How long a dump of the reachable objects stops a program whose threads keep the collector off (a measuring
# script, not a test; CI does not run it). The program (testing/CriticalStress) keeps QV_LIVE_OBJECTS small
# objects (2 million by default) reachable while 4 threads keep entering JNI critical regions of 200 ms, so
# that one of them is nearly always inside; the development Collector (qvfakecollector) asks the agent core for
# QV_LIVE_DUMPS full heap dumps (3 by default; command 22, a garbage collection first, no strings, no field
# values), one after the other. From the VM's safepoint log (-Xlog:safepoint) it prints, for each JDK and
# collector, the VM's writes of the heap ("HeapDumper" operations), the time at a safepoint they took in all,
# per dump and the longest, the other safepoints' time, and how many dumps said that they hold unreachable
# objects. With QV_LIVE_PEER set, jcmd then has the VM write as many dumps of its own (GC.heap_dump, of the
# reachable objects) into files, and their safepoints are given the same way: where a live dump of the agent's
# stops the program beside where the VM's own does.
#   bench/live_dump_stop.sh     (builds what it needs in the plain build first)
#   QV_LIVE_HOLD=0 QV_LIVE_PEER=1 bench/live_dump_stop.sh     (no thread in a critical region; jcmd's dumps too)
#   QV_LIVE_CORE=/path/libqvagentcore.so bench/live_dump_stop.sh     (another build of the agent core)
#   QV_LIVE_GCS="-XX:+UseG1GC -XX:+UseParallelGC" bench/live_dump_stop.sh     (the collectors, one run each)
set -euo pipefail
cd "$(dirname "$0")/.."

objects=${QV_LIVE_OBJECTS:-2000000}
dumps=${QV_LIVE_DUMPS:-3}
gcs=${QV_LIVE_GCS:-"-XX:+UseG1GC -XX:+UseParallelGC"}
hold=${QV_LIVE_HOLD:-4}
peer=${QV_LIVE_PEER:-}
. bench/bench_lib.sh
bench_heap_setup qvtestcritical
core=${QV_LIVE_CORE:-$core}
critical=$PWD/build/plain/tests/libqvtestcritical.so
bench_workdir qvlivestop

# The safepoint log's operations of one name: "<count> <total ms> <longest ms> <others' total ms>".
operations() {
    awk -v name="\"$2\"" '
        /Safepoint "/ {
            for (i = 1; i < NF; i++) if ($i == "Total:") { v = $(i + 1); gsub(/[^0-9]/, "", v) }
            if ($0 ~ "Safepoint " name) { n++; t += v; if (v + 0 > m) m = v + 0 } else { o += v }
        }
        END { printf "%d %d %d %d", n, t / 1000000, m / 1000000, o / 1000000 }' "$1"
}
# The other operations by name: "name count x total ms, ...", the longest first.
other_operations() {
    awk -v name="\"$2\"" '
        /Safepoint "/ && $0 !~ "Safepoint " name {
            for (i = 1; i < NF; i++) if ($i == "Total:") { v = $(i + 1); gsub(/[^0-9]/, "", v) }
            op = $0; sub(/.*Safepoint "/, "", op); sub(/".*/, "", op); n[op]++; t[op] += v
        }
        END { for (op in n) printf "%d %s %d x %d ms\n", t[op], op, n[op], t[op] / 1000000 }' "$1" |
        sort -rn | cut -d' ' -f2- | paste -sd, - | sed 's/,/, /g'
}

# Waits until the file has at least <count> lines that match the pattern.
wait_for_count() {
    for _ in $(seq $(($4 * 100))); do
        [ "$(grep -c "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
        sleep 0.01
    done
    echo "timed out waiting for $3 lines of '$2' in $1" >&2
    exit 1
}

run_program() {
    local jdk=$1 gc=$2 args=()
    rm -f "$work"/go* "$work/release" "$work/safepoint.log" "$work/port"
    rm -rf "$work/storage" && mkdir -m 700 "$work/storage"
    for i in $(seq "$dumps"); do args+=(--java-command-when "22@$work/go$i"); done
    start_collector "${args[@]}"
    "$jdk/bin/java" -Xmx1g "$gc" "-Xlog:safepoint=info:file=$work/safepoint.log" \
        -Xbootclasspath/a:"$testing_classes" -cp "$testing_classes" \
        "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=info,loglevelfile=none" \
        com.vantorell.diagnostics.agent.testing.CriticalStress "$critical" "$work/release" \
        --regions 0 --hold "$hold" --keep "$objects" >"$work/java.log" 2>&1 &
    java_pid=$!
    wait_for "$work/java.log" "^stress: ready" 120
    wait_for "$work/collector.log" "agent type 1 (Java)" 60
    # The safepoints of the start, of the agent's dumps and of jcmd's, each in a log of its own.
    local first last
    first=$(wc -l <"$work/safepoint.log")
    for i in $(seq "$dumps"); do
        touch "$work/go$i"
        wait_for_count "$work/collector.log" "heap dump #[0-9]*: kind 34" "$i" 300
    done
    last=$(wc -l <"$work/safepoint.log")
    if [ -n "$peer" ]; then
        for i in $(seq "$dumps"); do
            "$jdk/bin/jcmd" "$java_pid" GC.heap_dump "$work/peer.hprof" >"$work/jcmd.log" 2>&1
            rm -f "$work/peer.hprof"
        done
    fi
    touch "$work/release"
    end_program
    sed -n "$((first + 1)),${last}p" "$work/safepoint.log" >"$work/agent-safepoints.log"
    tail -n +$((last + 1)) "$work/safepoint.log" >"$work/peer-safepoints.log"
    local figures warned
    figures=$(operations "$work/agent-safepoints.log" HeapDumper)
    warned=$(grep -c "this dump holds unreachable objects" "$work/java.log" || true)
    # shellcheck disable=SC2086
    set -- $figures
    printf "  %-20s %d dumps: %d writes of the heap, at a safepoint %d ms in all, %d ms per dump, the longest write %d ms; %d said they hold unreachable objects\n" \
        "$gc" "$dumps" "$1" "$2" $(($2 / dumps)) "$3" "$warned"
    printf "  %-20s other safepoints %d ms: %s\n" "" "$4" "$(other_operations "$work/agent-safepoints.log" HeapDumper)"
    if [ -n "$peer" ]; then
        figures=$(operations "$work/peer-safepoints.log" HeapDumper)
        # shellcheck disable=SC2086
        set -- $figures
        printf "  %-20s jcmd GC.heap_dump, %d dumps: %d writes of the heap, at a safepoint %d ms in all, %d ms per dump, the longest write %d ms\n" \
            "" "$dumps" "$1" "$2" $(($2 / dumps)) "$3"
        printf "  %-20s other safepoints %d ms: %s\n" "" "$4" "$(other_operations "$work/peer-safepoints.log" HeapDumper)"
    fi
}

echo "agent core: $core; $objects objects kept, $hold threads in critical regions of 200 ms; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for jdk in "${jdks[@]}"; do
    feature=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk/release")
    echo "on JDK $feature"
    for gc in $gcs; do
        run_program "$jdk" "$gc"
    done
done
