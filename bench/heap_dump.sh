#!/usr/bin/env bash
# What a full heap dump costs a running Java program, beside the VM's own dump (a benchmark, not a test; CI
# does not run it). A program holds QV_HEAPDUMP_OBJECTS small objects (one, two and four million by default, a
# program for each count) in an array
# while a thread of its own spins and notes the longest gap between two of its turns (what the program feels
# as a pause). In the same VM, one after the other:
#   agent  the development Collector (qvfakecollector) asks the agent core for a full heap dump (command 22,
#          a garbage collection first, no strings, no field values); the dump streams to it over the loopback
#   peer   jcmd <pid> GC.heap_dump <file> (the VM's own dump, of the live objects after a full collection)
# Each JDK runs the program twice, once with the agent's dump first and once with the peer's first, and the
# figures are the means of the two runs: the program collects its garbage once before the dumps, and native
# memory tracking stays off.
# For each dump: the longest pause of the program's thread, the longest safepoint the VM logged meanwhile
# (-Xlog:safepoint), the wall time of the whole dump (agent: from the Collector's command to the arrival of
# the dump's end record, both in the Collector's own times; peer: the jcmd command), the growth of the
# process's resident memory at its peak (sampled every 10 ms) and 5 s after the dump. It prints, per JDK, a
# line "on JDK <feature version>" and the table of figures, their ratios and the goals: longest pause and
# longest safepoint at most 1.2 times the peer's, whole dump at most 2 times, peak resident growth at most
# 50 MiB and retained growth at most 10 MiB for a million objects (and in proportion for more); then, per JDK,
# how the agent's peak resident growth grows with the objects (MiB for each further million).
#   bench/heap_dump.sh          (builds what it needs in the plain build first)
#   QV_HEAPDUMP_OBJECTS="1000000" bench/heap_dump.sh         (the object counts, blank-separated)
#   QV_HEAPDUMP_GC="-XX:+UseSerialGC" bench/heap_dump.sh     (the collector; the JDK's default otherwise)
set -euo pipefail
cd "$(dirname "$0")/.."

counts=${QV_HEAPDUMP_OBJECTS:-"1000000 2000000 4000000"}
gc=${QV_HEAPDUMP_GC:-}
collector_text=${gc:-"the JDK's default collector"}
. bench/bench_lib.sh
bench_heap_setup
bench_workdir qvheapdump

cat >"$work/HeapBench.java" <<'JAVA'
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class HeapBench {
    static final class Item {
        final int index;
        Item(int index) { this.index = index; }
    }
    static Item[] items;
    static volatile long longestGap;

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[1]);
        Path dir = Paths.get(args[0]);
        items = new Item[count];
        for (int i = 0; i < count; i++) {
            items[i] = new Item(i);
        }
        // Collected once before the dumps: each dump's collection then finds the same heap.
        System.gc();
        Thread spinner = new Thread(() -> {
            long last = System.nanoTime();
            for (;;) {
                long now = System.nanoTime();
                if (now - last > longestGap) {
                    longestGap = now - last;
                }
                last = now;
            }
        }, "spinner");
        spinner.setDaemon(true);
        spinner.start();
        System.out.println("ready");
        System.out.flush();
        // Each phase file ends a phase: the longest gap since the last one, in microseconds.
        for (int phase = 1; phase <= 3; phase++) {
            Path file = dir.resolve("phase" + phase);
            while (!Files.exists(file)) {
                Thread.sleep(5);
            }
            System.out.println("gap " + phase + " " + longestGap / 1000);
            System.out.flush();
            longestGap = 0;
        }
        System.out.println("kept " + items.length);
    }
}
JAVA
javac -d "$work" "$work/HeapBench.java"

now_us() { echo $(($(date +%s%N) / 1000)); }
# Samples the resident memory until the flag file appears; prints the peak.
peak_rss_kb() {
    local peak=0 value
    while [ ! -e "$2" ]; do
        value=$(rss_kb "$1")
        [ "$value" -gt "$peak" ] && peak=$value
        sleep 0.01
    done
    echo "$peak"
}
# The longest safepoint (microseconds) in the log's lines after the first $2 of them.
longest_safepoint_us() {
    tail -n +$(($2 + 1)) "$1" | awk '
        /Safepoint "/ { for (i = 1; i < NF; i++) if ($i == "Total:") { v = $(i + 1); gsub(/[^0-9]/, "", v); if (v + 0 > m) m = v + 0 } }
        END { printf "%d", m / 1000 }'
}
lines_of() { wc -l <"$1"; }
collector_seconds() { sed -n "s/^\[collector *\([0-9.]*\) s\] $1.*/\1/p" "$work/collector.log" | head -1; }

# One dump of one kind in the running program: prints "pause_us safepoint_us whole_us peak_kb retained_kb".
dump_agent() {
    local before_lines rss_before start_s end_s
    before_lines=$(lines_of "$work/safepoint.log")
    rss_before=$(rss_kb "$java_pid")
    rm -f "$work/agent-done"
    peak_rss_kb "$java_pid" "$work/agent-done" >"$work/agent-rss" &
    local sampler=$!
    touch "$work/agent-go"
    wait_for "$work/collector.log" "heap dump #[0-9]*: stream of .* ended at " 300
    touch "$work/agent-done"
    wait "$sampler"
    wait_for "$work/collector.log" "heap dump #[0-9]*: kind 34" 300
    grep -q "heap dump #[0-9]*: kind 34, ended" "$work/collector.log" || { grep "heap dump #" "$work/collector.log" >&2; exit 1; }
    start_s=$(collector_seconds "control: sending command 22")
    end_s=$(sed -n 's/.*heap dump #[0-9]*: stream of .* ended at \([0-9.]*\) s.*/\1/p' "$work/collector.log" | head -1)
    sleep 5
    echo "$(longest_safepoint_us "$work/safepoint.log" "$before_lines")" \
        "$(awk -v a="$start_s" -v b="$end_s" 'BEGIN { printf "%d", (b - a) * 1e6 }')" \
        "$(($(cat "$work/agent-rss") - rss_before))" "$(($(rss_kb "$java_pid") - rss_before))"
}
dump_peer() {
    local before_lines rss_before start end
    before_lines=$(lines_of "$work/safepoint.log")
    rss_before=$(rss_kb "$java_pid")
    rm -f "$work/peer-done" "$work/heap.hprof"
    peak_rss_kb "$java_pid" "$work/peer-done" >"$work/peer-rss" &
    local sampler=$!
    start=$(now_us)
    jcmd "$java_pid" GC.heap_dump "$work/heap.hprof" >"$work/jcmd.log" 2>&1
    end=$(now_us)
    touch "$work/peer-done"
    wait "$sampler"
    sleep 5
    echo "$(longest_safepoint_us "$work/safepoint.log" "$before_lines")" "$((end - start))" \
        "$(($(cat "$work/peer-rss") - rss_before))" "$(($(rss_kb "$java_pid") - rss_before))"
}

# One program on a JDK with the dumps in the given order; prints "agent <figures>" and "peer <figures>" with
# the figures "pause_us safepoint_us whole_us peak_kb retained_kb".
run_program() {
    local jdk=$1 order=$2 first second
    rm -f "$work"/phase* "$work/agent-go" "$work/safepoint.log" "$work/port"
    rm -rf "$work/storage" && mkdir -m 700 "$work/storage"
    start_collector --java-command-when "22@$work/agent-go"
    # shellcheck disable=SC2086
    "$jdk/bin/java" -Xmx2g $gc "-Xlog:safepoint=info:file=$work/safepoint.log" \
        -Xbootclasspath/a:"$testing_classes" -cp "$work" \
        "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=info,loglevelfile=none" \
        HeapBench "$work" "$objects" >"$work/java.log" 2>&1 &
    java_pid=$!
    wait_for "$work/java.log" "^ready" 120
    wait_for "$work/collector.log" "agent type 1 (Java)" 60
    touch "$work/phase1"
    wait_for "$work/java.log" "^gap 1 " 10
    if [ "$order" = agent ]; then first=$(dump_agent); else first=$(dump_peer); fi
    touch "$work/phase2"
    wait_for "$work/java.log" "^gap 2 " 10
    if [ "$order" = agent ]; then second=$(dump_peer); else second=$(dump_agent); fi
    touch "$work/phase3"
    wait_for "$work/java.log" "^gap 3 " 10
    end_program
    local gap1 gap2
    gap1=$(awk '/^gap 2 / { print $3 }' "$work/java.log")
    gap2=$(awk '/^gap 3 / { print $3 }' "$work/java.log")
    if [ "$order" = agent ]; then
        echo "agent $gap1 $first"
        echo "peer $gap2 $second"
    else
        echo "peer $gap1 $first"
        echo "agent $gap2 $second"
    fi
}

for jdk in "${jdks[@]}"; do
    feature=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk/release")
    echo "on JDK $feature"
    : >"$work/peaks"
    for objects in $counts; do
    {
        run_program "$jdk" agent
        run_program "$jdk" peer
    } >"$work/figures"
    awk -v n="$objects" '$1 == "agent" { sum += $5; count++ } END { printf "%d %.1f\n", n, sum / count / 1024 }' \
        "$work/figures" >>"$work/peaks"
    awk -v n="$objects" -v gc="$collector_text" '
        { k = $1; for (i = 2; i <= 6; i++) { sum[k, i] += $i; runs[k, i] = runs[k, i] " " $i } count[k]++ }
        END {
            for (i = 2; i <= 6; i++) { a[i] = sum["agent", i] / count["agent"]; p[i] = sum["peer", i] / count["peer"] }
            printf "a full heap dump of a program holding %d objects (%s; means of two runs, each dump kind once first)\n", n, gc
            printf "                             agent          peer      agent/peer  goal\n"
            printf "  longest program pause %10.1f ms  %10.1f ms  %8.2f    <= 1.2 x peer (%s)\n", a[2] / 1000, p[2] / 1000,
                   (p[2] > 0 ? a[2] / p[2] : 0), (a[2] <= 1.2 * p[2] ? "met" : "missed")
            printf "  longest safepoint     %10.1f ms  %10.1f ms  %8.2f    <= 1.2 x peer (%s)\n", a[3] / 1000, p[3] / 1000,
                   (p[3] > 0 ? a[3] / p[3] : 0), (a[3] <= 1.2 * p[3] ? "met" : "missed")
            printf "  whole dump            %10.1f ms  %10.1f ms  %8.2f    <= 2 x peer (%s)\n", a[4] / 1000, p[4] / 1000,
                   (p[4] > 0 ? a[4] / p[4] : 0), (a[4] <= 2 * p[4] ? "met" : "missed")
            printf "  peak RSS growth       %10.1f MiB %10.1f MiB             <= %.0f MiB (%s)\n", a[5] / 1024, p[5] / 1024,
                   50 * n / 1000000, (a[5] / 1024 <= 50 * n / 1000000 ? "met" : "missed")
            printf "  retained RSS growth   %10.1f MiB %10.1f MiB             <= %.0f MiB (%s)\n", a[6] / 1024, p[6] / 1024,
                   10 * n / 1000000, (a[6] / 1024 <= 10 * n / 1000000 ? "met" : "missed")
            printf "  runs (pause us, safepoint us, whole us, peak KiB, retained KiB): agent%s |%s |%s |%s |%s; peer%s |%s |%s |%s |%s\n",
                   runs["agent", 2], runs["agent", 3], runs["agent", 4], runs["agent", 5], runs["agent", 6],
                   runs["peer", 2], runs["peer", 3], runs["peer", 4], runs["peer", 5], runs["peer", 6]
        }' "$work/figures"
    done
    # The agent's peak growth against the objects: its growth per further million between the counts.
    awk '{ n[NR] = $1; peak[NR] = $2 }
        END {
            printf "agent peak RSS growth by objects:"
            for (i = 1; i <= NR; i++) printf " %d: %.1f MiB;", n[i], peak[i]
            if (NR > 1) printf " %.1f MiB for each further million", (peak[NR] - peak[1]) / ((n[NR] - n[1]) / 1000000)
            printf "\n"
        }' "$work/peaks"
done
