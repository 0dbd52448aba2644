#!/usr/bin/env bash
# How long a dump of the reachable objects stops a program, beside the VM's own dump of the same VM (a measuring
# script, not a test; CI does not run it). The development Collector (qvfakecollector) asks the agent core for
# full heap dumps (command 22, a garbage collection first, no strings, no field values) and jcmd has the VM write
# its own (GC.heap_dump, of the reachable objects) into a file, in rounds of one of each: one round first (not
# counted), then QV_LIVE_DUMPS rounds (6 by default), the agent's dump first in odd rounds and jcmd's first in
# even ones. From the VM's safepoint log (-Xlog:safepoint) it prints, for each program, JDK and collector, the
# time at a safepoint the agent's dumps took in all (the VM's writes of the heap, "HeapDumper", and every other
# stop while the agent dumped, the VM's periodic "Cleanup" aside), the same for jcmd's dumps, and the ratio of
# the two: the agent's stops in all / jcmd's, over all rounds and the median of the rounds' ratios.
#
# The programs (QV_LIVE_SHAPES, both by default):
#   objects  testing/CriticalStress keeping QV_LIVE_OBJECTS small objects (2 million by default) reachable, with
#            QV_LIVE_HOLD threads (none by default) that keep entering JNI critical regions of 200 ms, so that one
#            of them is nearly always inside (on JDK 17 the dumps' collections are then skipped); on every JDK
#   symbols  testing/Workload with QV_LIVE_SYMBOLS classes (100 by default) of 10,000 constant-pool texts of 40
#            characters (a million symbols), a small heap; on JDK 17 only (QV_LIVE_SYMBOL_JDKS: the feature
#            versions to run it on)
#   bench/live_dump_stop.sh     (builds what it needs in the plain build first)
#   QV_LIVE_HOLD=4 QV_LIVE_SHAPES=objects bench/live_dump_stop.sh     (threads in critical regions)
#   QV_LIVE_CORE=/path/libqvagentcore.so bench/live_dump_stop.sh     (another build of the agent core)
#   QV_LIVE_GCS="-XX:+UseG1GC -XX:+UseParallelGC" bench/live_dump_stop.sh     (the collectors, one run each)
#   QV_LIVE_LOGS=/some/dir bench/live_dump_stop.sh     (keeps each run's safepoint and program logs there)
#   QV_LIVE_VM_OPTIONS="-Xlog:gc:file=/tmp/gc.log" bench/live_dump_stop.sh     (more options for the program's VM)
#   QV_LIVE_AGENT_OPTIONS="loglevelcon=fine" bench/live_dump_stop.sh     (more options for the agent, the last win)
set -euo pipefail
cd "$(dirname "$0")/.."

objects=${QV_LIVE_OBJECTS:-2000000}
symbol_classes=${QV_LIVE_SYMBOLS:-100}
symbol_jdks=${QV_LIVE_SYMBOL_JDKS:-17}
dumps=${QV_LIVE_DUMPS:-6}
gcs=${QV_LIVE_GCS:-"-XX:+UseG1GC -XX:+UseParallelGC"}
shapes=${QV_LIVE_SHAPES:-"objects symbols"}
hold=${QV_LIVE_HOLD:-0}
. bench/bench_lib.sh
bench_heap_setup qvtestcritical
core=${QV_LIVE_CORE:-$core}
critical=$PWD/build/plain/tests/libqvtestcritical.so
bench_workdir qvlivestop

# The stops of a safepoint log's lines, "Cleanup" aside: "<HeapDumper count> <HeapDumper ms> <longest
# HeapDumper ms> <others' ms>".
operations() {
    awk '
        /Safepoint "/ && !/Safepoint "Cleanup"/ {
            for (i = 1; i < NF; i++) if ($i == "Total:") { v = $(i + 1); gsub(/[^0-9]/, "", v) }
            if ($0 ~ "Safepoint \"HeapDumper\"") { n++; t += v; if (v + 0 > m) m = v + 0 } else { o += v }
        }
        END { printf "%d %.1f %.1f %.1f", n, t / 1000000, m / 1000000, o / 1000000 }' "$1"
}
# The other stops by name: "name count x total ms, ...", the longest first.
other_operations() {
    awk '
        /Safepoint "/ && !/Safepoint "HeapDumper"/ && !/Safepoint "Cleanup"/ {
            for (i = 1; i < NF; i++) if ($i == "Total:") { v = $(i + 1); gsub(/[^0-9]/, "", v) }
            op = $0; sub(/.*Safepoint "/, "", op); sub(/".*/, "", op); n[op]++; t[op] += v
        }
        END { for (op in n) printf "%d %s %d x %.1f ms\n", t[op], op, n[op], t[op] / 1000000 }' "$1" |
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

# The safepoint log's lines after line <from>, up to the end now, appended to <file>; the new line count.
take_lines() {
    local last
    last=$(wc -l <"$work/safepoint.log")
    sed -n "$(($1 + 1)),${last}p" "$work/safepoint.log" >>"$2"
    echo "$last"
}

# jcmd's dump of the VM: its safepoint lines after line <line> appended to <file>; the new line count.
peer_dump() {
    "$1/bin/jcmd" "$java_pid" GC.heap_dump "$work/peer.hprof" >>"$work/jcmd.log" 2>&1
    rm -f "$work/peer.hprof"
    take_lines "$2" "$3"
}

run_program() {
    local jdk=$1 gc=$2 shape=$3 args=() program ready
    rm -f "$work"/go* "$work/release" "$work/safepoint.log" "$work/port" "$work"/agent-*.log "$work"/peer-*.log \
        "$work/jcmd.log"
    rm -rf "$work/storage" && mkdir -m 700 "$work/storage"
    for i in $(seq $((dumps + 1))); do args+=(--java-command-when "22@$work/go$i"); done
    start_collector "${args[@]}"
    case "$shape" in
        objects)
            program=(com.vantorell.diagnostics.agent.testing.CriticalStress "$critical" "$work/release"
                     --regions 0 --hold "$hold" --keep "$objects")
            ready="^stress: ready" ;;
        symbols)
            program=(com.vantorell.diagnostics.agent.testing.Workload --symbols "$symbol_classes" 10000 40
                     --await "$work/release")
            ready="^workload: waiting" ;;
    esac
    # shellcheck disable=SC2086
    "$jdk/bin/java" -Xmx1g "$gc" "-Xlog:safepoint=info:file=$work/safepoint.log" ${QV_LIVE_VM_OPTIONS:-} \
        -Xbootclasspath/a:"$testing_classes" -cp "$testing_classes" \
        "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=info,loglevelfile=none${QV_LIVE_AGENT_OPTIONS:+,$QV_LIVE_AGENT_OPTIONS}" \
        "${program[@]}" >"$work/java.log" 2>&1 &
    java_pid=$!
    wait_for "$work/java.log" "$ready" 300
    wait_for "$work/collector.log" "agent type 1 (Java)" 60
    # In rounds of one of each, the first not counted: the agent's first in odd rounds, jcmd's first in even ones.
    local line round agent peer
    line=$(wc -l <"$work/safepoint.log")
    for i in $(seq $((dumps + 1))); do
        round=$((i - 1))
        agent=/dev/null
        peer=/dev/null
        if [ "$round" -gt 0 ]; then
            agent=$work/agent-$round.log
            peer=$work/peer-$round.log
        fi
        if [ $((round % 2)) -eq 0 ]; then
            line=$(peer_dump "$jdk" "$line" "$peer")
        fi
        touch "$work/go$i"
        wait_for_count "$work/collector.log" "heap dump #[0-9]*: kind 34" "$i" 600
        line=$(take_lines "$line" "$agent")
        if [ $((round % 2)) -eq 1 ]; then
            line=$(peer_dump "$jdk" "$line" "$peer")
        fi
    done
    touch "$work/release"
    end_program
    if [ -n "${QV_LIVE_LOGS:-}" ]; then
        local kept="$QV_LIVE_LOGS/$(basename "$jdk")-${gc#-XX:+}-$shape"
        mkdir -p "$kept" && cp "$work"/safepoint.log "$work"/java.log "$work"/jcmd.log "$work"/agent-*.log \
            "$work"/peer-*.log "$kept/"
    fi
    local warned a_n a_t a_m a_o p_n p_t p_m p_o ratios=()
    warned=$(grep -c "this dump holds unreachable objects" "$work/java.log" || true)
    cat "$work"/agent-*.log >"$work/agent-safepoints.log"
    cat "$work"/peer-*.log >"$work/peer-safepoints.log"
    for round in $(seq "$dumps"); do
        read -r a_n a_t a_m a_o <<<"$(operations "$work/agent-$round.log")"
        read -r p_n p_t p_m p_o <<<"$(operations "$work/peer-$round.log")"
        ratios+=("$(awk -v a="$a_t" -v ao="$a_o" -v p="$p_t" -v po="$p_o" \
            'BEGIN { printf "%.2f", (p + po > 0) ? (a + ao) / (p + po) : 0 }')")
    done
    read -r a_n a_t a_m a_o <<<"$(operations "$work/agent-safepoints.log")"
    read -r p_n p_t p_m p_o <<<"$(operations "$work/peer-safepoints.log")"
    printf "  %-8s %-20s the agent, %d dumps: %d writes of the heap %s ms (the longest %s), other stops %s ms (%s); %d said they hold unreachable objects\n" \
        "$shape" "$gc" "$dumps" "$a_n" "$a_t" "$a_m" "$a_o" "$(other_operations "$work/agent-safepoints.log")" "$warned"
    printf "  %-8s %-20s jcmd GC.heap_dump, %d dumps: %d writes of the heap %s ms (the longest %s), other stops %s ms (%s)\n" \
        "" "" "$dumps" "$p_n" "$p_t" "$p_m" "$p_o" "$(other_operations "$work/peer-safepoints.log")"
    awk -v a="$a_t" -v ao="$a_o" -v p="$p_t" -v po="$p_o" -v d="$dumps" -v r="${ratios[*]}" 'BEGIN {
        n = split(r, x, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
        median = n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
        printf "  %-8s %-20s stops in all per dump: the agent %.1f ms, jcmd %.1f ms; the agent / jcmd: %.2f in all, rounds %s, median %.2f\n",
            "", "", (a + ao) / d, (p + po) / d, (p + po > 0) ? (a + ao) / (p + po) : 0, r, median }'
}

echo "agent core: $core; $objects objects kept, $hold threads in critical regions of 200 ms; $symbol_classes classes of 10,000 texts; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for jdk in "${jdks[@]}"; do
    feature=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk/release")
    echo "on JDK $feature"
    for shape in $shapes; do
        if [ "$shape" = symbols ] && ! [[ " $symbol_jdks " == *" $feature "* ]]; then
            continue
        fi
        for gc in $gcs; do
            run_program "$jdk" "$gc" "$shape"
        done
    done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
