#!/usr/bin/env bash
# A soak run of the Java agent (a benchmark, not a test; CI does not run it): a Java VM with the agent core
# runs the tests' workload (testing/Workload --busy: QV_SOAK_THREADS writer threads, 4 by default, write
# records through the agent's event natives as a sensor does, one thread defines classes in loaders of its own
# and drops them, and allocates) for QV_SOAK_SECONDS (600 by default) against the development Collector
# (qvfakecollector), which also asks for a thread dump every minute and a full heap dump every two minutes.
# Every QV_SOAK_PERIOD seconds (30) it prints the process's threads (all of them, and those the agent runs:
# its Java threads in the thread group "vantorell" as jcmd Thread.print lists them, "agent" in the table),
# its file descriptors (and how many are sockets), the VM's native memory tracking total without the Java
# heap (committed, jcmd VM.native_memory) and its resident size.
# At the end it judges "flat after warm-up": the median of the last three samples against the median of the
# three samples that follow the warm-up (QV_SOAK_WARMUP seconds, 120 by default), within a stated tolerance:
# threads and descriptors +2 (a dump's channel and thread may be open at a sample), native memory tracking
# +2 MiB, resident size +8 MiB or +3%, whichever is larger. It prints the verdict and ends with status 0 when
# all four are flat, 1 otherwise. The Java heap is committed and touched at the start (-Xms = -Xmx,
# -XX:+AlwaysPreTouch), so the resident size does not grow with the heap's use.
#   bench/java_soak.sh                      (builds what it needs in the plain build first)
#   taskset -c 2,3 bench/java_soak.sh       (on two cores, as measured for the README)
#   QV_SOAK_CORE=build/plain/tests/testing-core/libqvagentcore.so QV_SOAK_ENV=QV_TEST_JVMTI_VERSION=0x30010200 \
#       bench/java_soak.sh                  (with instrumentation on: every class the workload defines is offered
#                                            to the Collector through the class-load hook)
# With instrumentation on, the workload's class (testing/Workload$Payload) lies in the agent's own package: the
# agent takes each definition for one of its own classes and keeps its method ids, and JDK 17 keeps the method
# ids of a class that was unloaded; that run grows by what these cost per class defined.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QV_SOAK_SECONDS:-600}
period=${QV_SOAK_PERIOD:-30}
warmup=${QV_SOAK_WARMUP:-120}
threads=${QV_SOAK_THREADS:-4}
QV_TARGETS="qvagentcore qvagentcoretesting qvfakecollector qvtestjavaclasses" scripts/build.sh plain >/dev/null
core=${QV_SOAK_CORE:-$PWD/build/plain/src/libqvagentcore.so}
case $core in /*) ;; *) core=$PWD/$core ;; esac
collector_program=$PWD/build/plain/tests/qvfakecollector
testing_classes=$PWD/build/plain/tests/java-testing-classes

. bench/bench_lib.sh
bench_workdir qvsoak

# A thread dump every minute, a full heap dump every two minutes (counted from the agent's registration).
commands=()
for ((t = 45; t < seconds; t += 60)); do commands+=(--java-command "13@$t"); done
for ((t = 75; t < seconds; t += 120)); do commands+=(--java-command "22@$t"); done
start_collector "${commands[@]}"
mkdir -m 700 "$work/storage"
# shellcheck disable=SC2086
env ${QV_SOAK_ENV:-} java -Xms64m -Xmx64m -XX:+AlwaysPreTouch -XX:+UseSerialGC -XX:NativeMemoryTracking=summary \
    -Dworkload.maxWaitSeconds=$((seconds + 120)) \
    -Xbootclasspath/a:"$testing_classes" -cp "$testing_classes" \
    "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=warning,loglevelfile=none" \
    com.vantorell.diagnostics.agent.testing.Workload --busy "$threads" "$work/stop" >"$work/java.log" 2>&1 &
java_pid=$!
wait_for "$work/java.log" "^workload: busy" 120
grep -q "registration #" "$work/collector.log" || { echo "the agent did not register" >&2; cat "$work/java.log" >&2; exit 1; }
start=$(date +%s)

# One sample: seconds threads agent-threads fds sockets nmt-KiB rss-KiB
sample() {
    local pid=$1 all agent fds sockets nmt rss
    all=$(ls "/proc/$pid/task" | wc -l)
    # The agent's threads are the Java threads of its thread group; Thread.print does not name the group, so
    # they are told by the names the agent gives them (listed once at the start below).
    agent=$(jcmd "$pid" Thread.print 2>/dev/null | grep -c -E "$agent_names" || true)
    fds=$(ls "/proc/$pid/fd" | wc -l)
    sockets=$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
    nmt=$(jcmd "$pid" VM.native_memory summary scale=KB 2>/dev/null | awk '
        function committed(   v) { v = $0; sub(/.*committed=/, "", v); sub(/KB.*/, "", v); return v + 0 }
        /^Total:/ { total = committed() }
        /- *Java Heap/ { heap = committed() }
        END { print total - heap }')
    rss=$(rss_kb "$pid")
    echo "$(($(date +%s) - start)) $all $agent $fds $sockets $nmt $rss"
}

# The names of the agent's threads: the threads of the group "vantorell", as the VM reports them.
agent_names=$(jcmd "$java_pid" Thread.print 2>/dev/null | awk -F'"' '/^"/ { print $2 }' |
    grep -v -E '^(main|writer-[0-9]+|loader|Reference Handler|Finalizer|Signal Dispatcher|Service Thread|Monitor Deflation Thread|C[12] CompilerThread[0-9]+|Sweeper thread|Common-Cleaner|Notification Thread|Attach Listener|VM Thread|VM Periodic Task Thread|GC Thread#[0-9]+|Serial.*|DestroyJavaVM)$' |
    sort -u | sed 's/[][\\.*^$+?(){}|]/\\&/g' | paste -sd'|')
[ -n "$agent_names" ] || agent_names='^$never'
agent_names="^\"($agent_names)\""
echo "agent threads by name: $(echo "$agent_names" | sed 's/^\^"(//; s/)"$//; s/|/, /g')"

printf '%8s %8s %8s %8s %8s %12s %12s\n' seconds threads agent fds sockets "NMT KiB" "RSS KiB"
: >"$work/samples"
next=0
while :; do
    line=$(sample "$java_pid")
    echo "$line" >>"$work/samples"
    # shellcheck disable=SC2086
    printf '%8s %8s %8s %8s %8s %12s %12s\n' $line
    next=$((next + period))
    [ "$next" -gt "$seconds" ] && break
    while [ $(($(date +%s) - start)) -lt "$next" ]; do
        kill -0 "$java_pid" 2>/dev/null || { echo "the VM ended early" >&2; cat "$work/java.log" >&2; exit 1; }
        sleep 1
    done
done

touch "$work/stop"
wait_for "$work/java.log" "^workload: records" 60
wait "$java_pid" || { echo "the VM ended with status $?" >&2; cat "$work/java.log" >&2; java_pid=""; exit 1; }
java_pid=""
grep "^workload: records" "$work/java.log"
echo "thread dumps received: $(grep -c "thread dump channel closed" "$work/collector.log" || true)" \
    "of $(grep -c "sending command 13" "$work/collector.log" || true) asked;" \
    "heap dumps ended: $(grep -c "heap dump #.*ended" "$work/collector.log" || true)" \
    "of $(grep -c "sending command 22" "$work/collector.log" || true) asked"
if grep -q -E "A fatal error|WARNING in native method|SEVERE" "$work/java.log"; then
    echo "the VM's output holds errors:" >&2
    grep -E "A fatal error|WARNING in native method|SEVERE" "$work/java.log" >&2
fi

awk -v warmup="$warmup" '
    function median3(a, b, c) { return a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b)) }
    { s[NR] = $1; for (i = 2; i <= 7; i++) v[NR, i] = $i }
    END {
        first = 0
        for (r = 1; r <= NR; r++) if (s[r] >= warmup) { first = r; break }
        if (first == 0 || NR - first + 1 < 6) { print "verdict: too few samples after the warm-up"; exit 1 }
        split("threads agent fds sockets NMT RSS", name, " ")
        flat = 1
        printf "after warm-up (median of the samples at %d, %d, %d s) against the end (median of %d, %d, %d s):\n",
            s[first], s[first + 1], s[first + 2], s[NR - 2], s[NR - 1], s[NR]
        for (i = 2; i <= 7; i++) {
            a = median3(v[first, i], v[first + 1, i], v[first + 2, i])
            b = median3(v[NR - 2, i], v[NR - 1, i], v[NR, i])
            if (i <= 5) { tol = 2; unit = "" }
            else if (i == 6) { tol = 2048; unit = " KiB" }
            else { tol = a * 0.03 > 8192 ? a * 0.03 : 8192; unit = " KiB" }
            ok = b - a <= tol
            flat = flat && ok
            printf "  %-8s %10d -> %10d%s  (%+d, tolerance +%d) %s\n", name[i - 1], a, b, unit, b - a, tol, ok ? "flat" : "GROWS"
        }
        print "verdict: " (flat ? "flat after warm-up" : "NOT flat after warm-up")
        exit flat ? 0 : 1
    }' "$work/samples"
