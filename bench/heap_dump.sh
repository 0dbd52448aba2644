#!/usr/bin/env bash
# What a full heap dump costs a running Java program (a benchmark, not a test; CI does not run it): a program
# holds QV_HEAPDUMP_OBJECTS small objects (one million by default) in an array while a thread of its own
# spins and notes the longest gap between two of its turns (what the program feels as a pause). In the same
# VM, one after the other:
#   agent  the development Collector (qvfakecollector) asks the agent core for a full heap dump (command 22,
#          a garbage collection first, no strings, no field values); the dump streams to it over the loopback
#          (the program collects its garbage once before, so that both dumps' collections find the same heap)
#   peer   jcmd <pid> GC.heap_dump <file> (the VM's own dump, a full collection first as well)
# For each: the wall time of the whole dump (agent: from the Collector's command to the arrival of the dump's
# last record at the Collector, both in the Collector's own times; peer: the jcmd command), the longest pause
# of the program's thread, and the growth of the process's resident memory at its peak (sampled every 10 ms)
# and the change of the VM's native memory tracking total without the Java heap (committed, after the dump
# against a baseline taken before). It prints the figures and their ratios to the peer's, beside the goals
# (longest pause at most 2 times the peer's, whole dump at most 3 times, resident growth at most 100 MiB for a
# million objects).
#   bench/heap_dump.sh          (builds what it needs in the plain build first)
set -euo pipefail
cd "$(dirname "$0")/.."

objects=${QV_HEAPDUMP_OBJECTS:-1000000}
QV_TARGETS="qvagentcore qvfakecollector qvtestjavaclasses" scripts/build.sh plain >/dev/null
core=$PWD/build/plain/src/libqvagentcore.so
collector_program=$PWD/build/plain/tests/qvfakecollector
testing_classes=$PWD/build/plain/tests/java-testing-classes

. bench/bench_lib.sh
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
        // Collected once before the dumps: each dump's own collection (the agent's comes first) then finds
        // the same heap, not the start-up garbage only the first one would meet.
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
nmt_native_change_kb() {  # the change of the committed total against the baseline, without the Java heap's
    jcmd "$1" VM.native_memory summary.diff scale=KB | awk '
        function delta(   i, v) {
            for (i = 1; i < NF; i++) if ($i ~ /^committed=/ && $(i + 1) ~ /^[-+][0-9]+KB/) { v = $(i + 1); sub(/KB.*/, "", v); return v + 0 }
            return 0
        }
        /^Total:/ { total = delta() }
        /- *Java Heap/ { heap = delta() }
        END { print total - heap }'
}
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

# The dump is asked for 6 s after the agent registered: the program's heap is built by then.
start_collector --java-command "22@6"
mkdir -m 700 "$work/storage"
java -Xmx2g -XX:+UseSerialGC -XX:NativeMemoryTracking=summary -Xbootclasspath/a:"$testing_classes" -cp "$work" \
    "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=info,loglevelfile=none" \
    HeapBench "$work" "$objects" >"$work/java.log" 2>&1 &
java_pid=$!
wait_for "$work/java.log" "^ready" 60
touch "$work/phase1"
wait_for "$work/java.log" "^gap 1 " 10
jcmd "$java_pid" VM.native_memory baseline >/dev/null
rss_before=$(rss_kb "$java_pid")

# agent: from the command to the arrival of the dump's last record (the Collector's times; it decodes the
# records into its summary only afterwards).
wait_for "$work/collector.log" "control: sending command 22" 60
peak_rss_kb "$java_pid" "$work/agent-done" >"$work/agent-rss" &
sampler=$!
wait_for "$work/collector.log" "heap dump #.*: stream of .* ended at " 120
touch "$work/agent-done"
collector_seconds() { sed -n "s/^\[collector *\([0-9.]*\) s\] $1.*/\1/p" "$work/collector.log" | head -1; }
agent_command_s=$(collector_seconds "control: sending command 22")
agent_end_s=$(sed -n 's/.*heap dump #.*: stream of .* ended at \([0-9.]*\) s.*/\1/p' "$work/collector.log" | head -1)
wait_for "$work/collector.log" "heap dump #.*: kind 34" 120
wait "$sampler"
agent_nmt=$(nmt_native_change_kb "$java_pid")
touch "$work/phase2"
wait_for "$work/java.log" "^gap 2 " 10
grep -q "heap dump #.*: kind 34, ended" "$work/collector.log" || { grep "heap dump #" "$work/collector.log" >&2; exit 1; }
agent_records=$(grep -o "heap dump #.*: kind 34, ended: [0-9]* records, [0-9]* classes, [0-9]* objects" "$work/collector.log")

# peer: jcmd GC.heap_dump of the same program.
jcmd "$java_pid" VM.native_memory baseline >/dev/null
rss_before_peer=$(rss_kb "$java_pid")
peak_rss_kb "$java_pid" "$work/peer-done" >"$work/peer-rss" &
sampler=$!
peer_start=$(now_us)
jcmd "$java_pid" GC.heap_dump "$work/heap.hprof" >"$work/jcmd.log" 2>&1
peer_end=$(now_us)
touch "$work/peer-done"
wait "$sampler"
peer_nmt=$(nmt_native_change_kb "$java_pid")
touch "$work/phase3"
wait_for "$work/java.log" "^gap 3 " 10
wait "$java_pid"
java_pid=""

agent_gap=$(awk '/^gap 2 / { print $3 }' "$work/java.log")
peer_gap=$(awk '/^gap 3 / { print $3 }' "$work/java.log")
awk -v n="$objects" -v at="$(awk -v a="$agent_command_s" -v b="$agent_end_s" 'BEGIN { printf "%d", (b - a) * 1e6 }')" \
    -v pt=$((peer_end - peer_start)) \
    -v ag="$agent_gap" -v pg="$peer_gap" \
    -v ar=$(($(cat "$work/agent-rss") - rss_before)) -v pr=$(($(cat "$work/peer-rss") - rss_before_peer)) \
    -v an="${agent_nmt:-0}" -v pn="${peer_nmt:-0}" -v hp="$(stat -c %s "$work/heap.hprof")" -v rec="$agent_records" 'BEGIN {
    printf "a full heap dump of a program holding %d objects (same VM, agent first, then the peer):\n", n
    printf "  agent  %s\n", rec
    printf "  peer   jcmd GC.heap_dump: %.1f MiB file\n", hp / 1048576
    printf "                             agent          peer      agent/peer  goal\n"
    printf "  longest program pause %10.1f ms  %10.1f ms  %8.2f    <= 2 x peer (%s)\n", ag / 1000, pg / 1000,
           (pg > 0 ? ag / pg : 0), (pg > 0 && ag <= 2 * pg ? "met" : "missed")
    printf "  whole dump            %10.1f ms  %10.1f ms  %8.2f    <= 3 x peer (%s)\n", at / 1000, pt / 1000,
           at / pt, (at <= 3 * pt ? "met" : "missed")
    printf "  peak RSS growth       %10.1f MiB %10.1f MiB %8.2f    <= %.0f MiB (%s)\n", ar / 1024, pr / 1024,
           (pr > 0 ? ar / pr : 0), 100 * n / 1000000, (ar / 1024 <= 100 * n / 1000000 ? "met" : "missed")
    printf "  NMT native change     %+10.1f MiB %+10.1f MiB   (committed, without the Java heap, after the dump)\n", an / 1024, pn / 1024
}'
