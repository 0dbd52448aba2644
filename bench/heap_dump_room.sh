#!/usr/bin/env bash
# What the VM's heap dump takes on disk against the room the agent's check asks for (a measuring script, not a
# test; CI does not run it). For each JDK (17 and the newest one present), each processor count the VM is
# given (-XX:ActiveProcessorCount; from JDK 21 on it decides the VM's dump threads and so its part files) and
# each heap shape, a program (testing/Workload) holds the shape and, one after the other in the same VM:
#   jcmd   jcmd <pid> GC.heap_dump <file> (the live objects, after a full collection)
#   agent  the development Collector asks the agent core for a full heap dump (command 22, a collection first)
# While each dump runs, a sampler lists its directory every half millisecond and notes the most bytes the
# files held at once and the largest size of each file. Per row: the heap's used bytes (after the collection),
# the file and the peak on disk of each dump (the peak is the larger of the sampled sum and the file with the
# largest part file seen: the VM appends each part to the file and then removes it), the VM's dump threads
# (JDK 21 and later, -Xlog:heapdump), the agent's bounds of the file and of the disk (its fine log line) and the
# ratios of the disk bound to the larger peak and of the file bound to the larger file.
#   bench/heap_dump_room.sh                       (builds what it needs in the plain build first)
#   QV_ROOM_PROCESSORS="2 8" QV_ROOM_SHAPES="bytes deep" bench/heap_dump_room.sh
# Shapes: bytes (200,000 byte[1000]), arrays (100 MiB of Object[1020]), small (4,000,000 objects of an int and
# a long), links (4,000,000 objects of one reference), deep (600 threads 3,000 frames deep), large (one
# byte[200000000]), virtual (10,000 virtual threads 100 frames deep; JDK 21 and later), humongous (400
# byte[1 MiB], each a humongous object of G1's regions of 1 MiB), symbols (50 classes of 60 constant-pool texts
# of 60,000 bytes), locals (100 threads 1,000 frames deep, 100 references in each frame's locals), globals
# (8,000,000 JNI global references). Needs python3 for the sampler.
set -euo pipefail
cd "$(dirname "$0")/.."

processors=${QV_ROOM_PROCESSORS:-"2 8"}
shapes=${QV_ROOM_SHAPES:-"bytes arrays small links deep virtual large"}
. bench/bench_lib.sh
bench_heap_setup qvtestcritical
critical_library=$PWD/build/plain/tests/libqvtestcritical.so
bench_workdir qvheaproom

cat >"$work/sample.py" <<'PY'
import os, sys, time
# sample.py DIR STOPFILE: until STOPFILE exists, sums the sizes of DIR's files every half millisecond; prints
# "peak <most bytes at once> <largest .hprof file> <largest part file>". Makes STOPFILE.up once it runs.
directory, stop = sys.argv[1], sys.argv[2]
peak, largest = 0, {}
open(stop + ".up", "w").close()
while not os.path.exists(stop):
    total = 0
    try:
        entries = list(os.scandir(directory))
    except FileNotFoundError:
        entries = []
    for entry in entries:
        try:
            size = entry.stat().st_size
        except FileNotFoundError:
            continue
        total += size
        largest[entry.name] = max(size, largest.get(entry.name, 0))
    peak = max(peak, total)
    time.sleep(0.0005)
files = [v for k, v in largest.items() if k.endswith(".hprof")]
parts = [v for k, v in largest.items() if ".hprof.p" in k]
print("peak", peak, max(files, default=0), max(parts, default=0), len(parts))
PY

steps_of() {
    case "$1" in
        bytes) echo "--bytes 200000 1000" ;;
        arrays) echo "--arrays 100" ;;
        small) echo "--keep 4000000" ;;
        links) echo "--links 4000000" ;;
        deep) echo "--deep 600 3000 $work/stop" ;;
        large) echo "--bytes 1 200000000" ;;
        virtual) echo "--deep-virtual 10000 100 $work/stop" ;;
        humongous) echo "--bytes 400 1048576" ;;
        symbols) echo "--symbols 50 60 60000" ;;
        locals) echo "--locals 100 1000 $work/stop" ;;
        globals) echo "--jni-globals $critical_library 8000000" ;;
        *) echo "unknown shape $1" >&2; exit 2 ;;
    esac
}

# Samples directory $1 while the command after it runs; prints "peak file largestPart parts".
sampled() {
    local directory=$1
    shift
    rm -f "$work/sampled" "$work/sampled.up"
    python3 "$work/sample.py" "$directory" "$work/sampled" >"$work/sample.out" &
    local sampler=$!
    for _ in $(seq 1000); do [ -e "$work/sampled.up" ] && break; sleep 0.01; done
    "$@"
    sleep 0.3
    touch "$work/sampled"
    wait "$sampler"
    awk '{ print $2, $3, $4, $5 }' "$work/sample.out"
}

jcmd_dump() {
    "$1/bin/jcmd" "$2" GC.heap_dump "$work/jcmd/heap.hprof" >"$work/jcmd.log" 2>&1
}
agent_dump() {
    touch "$work/agent-go"
    wait_for "$work/collector.log" "heap dump #[0-9]*: kind 34" 600
}

# One program: prints "used jcmdFile jcmdPeak jcmdThreads agentFile agentPeak agentThreads fileBound diskBound".
run_program() {
    local jdk=$1 count=$2 shape=$3 xlog=() feature
    feature=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk/release")
    [ "$feature" -ge 21 ] && xlog=("-Xlog:heapdump=info:file=$work/heapdump.log")
    rm -rf "$work/storage" "$work/jcmd" "$work/stop" "$work/agent-go" "$work/port" "$work/heapdump.log"
    mkdir -m 700 "$work/storage" "$work/jcmd"
    start_collector --java-command-when "22@$work/agent-go"
    # shellcheck disable=SC2046
    "$jdk/bin/java" -Xmx1g -XX:ActiveProcessorCount="$count" -Dworkload.maxWaitSeconds=1800 "${xlog[@]}" \
        -Xbootclasspath/a:"$testing_classes" -cp "$testing_classes" \
        "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=fine,loglevelfile=none" \
        com.vantorell.diagnostics.agent.testing.Workload $(steps_of "$shape") --await "$work/stop" \
        >"$work/java.log" 2>&1 &
    java_pid=$!
    wait_for "$work/java.log" "workload: waiting" 300
    wait_for "$work/collector.log" "agent type 1 (Java)" 60
    local jcmd_figures agent_figures used
    jcmd_figures=$(sampled "$work/jcmd" jcmd_dump "$jdk" "$java_pid")
    used=$("$jdk/bin/jcmd" "$java_pid" GC.heap_info | sed -n 's/.*used \([0-9]*\)K.*/\1/p' | head -1)
    rm -f "$work/jcmd/heap.hprof"
    agent_figures=$(sampled "$work/storage/heapdump" agent_dump)
    touch "$work/stop"
    # The program's status does not matter here.
    end_program || true
    local bounds threads
    bounds=$(sed -n "s/.*the VM's heap dump may take \([0-9]*\) bytes in its file and \([0-9]*\) on disk.*/\1 \2/p" \
        "$work/java.log" | head -1)
    threads=$(sed -n 's/.*actual dump threads \([0-9]*\).*/\1/p' "$work/heapdump.log" 2>/dev/null | tr '\n' ' ')
    read -r jcmd_peak jcmd_file jcmd_part _ <<<"$jcmd_figures"
    read -r agent_peak agent_file agent_part _ <<<"$agent_figures"
    read -r jcmd_threads agent_threads _ <<<"${threads:-- -}"
    echo "$((used * 1024)) $jcmd_file $(max "$jcmd_peak" $((jcmd_file + jcmd_part))) ${jcmd_threads:--}" \
        "$agent_file $(max "$agent_peak" $((agent_file + agent_part))) ${agent_threads:--} ${bounds:-0 0}"
}
max() { echo $(($1 > $2 ? $1 : $2)); }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
printf "%-4s %-5s %-7s %11s | %11s %11s %3s | %11s %11s %3s | %11s %11s | %6s %6s\n" JDK procs shape used \
    "jcmd file" "jcmd peak" thr "agent file" "agent peak" thr "file bound" "disk bound" "d/peak" "f/file"
for jdk in "${jdks[@]}"; do
    feature=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk/release")
    for count in $processors; do
        for shape in $shapes; do
            if [ "$shape" = virtual ] && [ "$feature" -lt 21 ]; then
                continue
            fi
            read -r used jf jp jt af ap at fb db <<<"$(run_program "$jdk" "$count" "$shape")"
            awk -v j="$feature" -v c="$count" -v s="$shape" -v u="$used" -v jf="$jf" -v jp="$jp" -v jt="$jt" \
                -v af="$af" -v ap="$ap" -v at="$at" -v fb="$fb" -v db="$db" 'BEGIN {
                    peak = jp > ap ? jp : ap; file = jf > af ? jf : af
                    printf "%-4s %-5s %-7s %11d | %11d %11d %3s | %11d %11d %3s | %11d %11d | %6.2f %6.2f\n",
                        j, c, s, u, jf, jp, jt, af, ap, at, fb, db, (peak > 0 ? db / peak : 0), (file > 0 ? fb / file : 0) }'
        done
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
