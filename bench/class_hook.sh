#!/usr/bin/env bash
# What the agent's class-load hook costs a Java VM per class (a benchmark, not a test; CI does not run it):
# the application testing/ClassRoad defines QV_CLASSHOOK_CLASSES generated classes (5,000 by default), each
# in a loader of its own, and times that itself; QV_CLASSHOOK_RUNS runs (5 by default) of each way,
# interleaved so that the machine's load falls on all of them alike:
#   floor    no agent
#   peer     a JVMTI agent whose class-load hook does nothing
#   exclude  the agent core with instrumentation on, its exclusion rules matching every generated class
#   agent    the agent core with instrumentation on, every generated class offered to the Collector over the
#            loopback (the development Collector, qvfakecollector, answers "no new bytes" at once)
# The agent is the core built for tests, which reports an older JVMTI version so that instrumentation stays
# on in this Java 17 VM. It prints the median microseconds per class of each way and their ratios to the peer.
#   bench/class_hook.sh          (builds what it needs in the plain build first)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${QV_CLASSHOOK_RUNS:-5}
classes=${QV_CLASSHOOK_CLASSES:-5000}
QV_TARGETS="qvagentcoretesting qvfakecollector qvtestjavaclasses qvnoopjvmtiagent" scripts/build.sh plain >/dev/null
core=$PWD/build/plain/tests/testing-core/libqvagentcore.so
peer=$PWD/build/plain/bench/libqvnoopjvmtiagent.so
collector_program=$PWD/build/plain/tests/qvfakecollector
java_classes=$PWD/build/plain/tests/java-classes
testing_classes=$PWD/build/plain/tests/java-testing-classes

. bench/bench_lib.sh
bench_workdir qvclasshook
start_collector --java-classes "$java_classes"
mkdir -m 700 "$work/storage"
agent_options="server=127.0.0.1:$port,wait=60,storage=$work/storage,loglevelcon=warning,loglevelfile=none"

# Microseconds per class of one run of the application with the extra VM arguments.
run_once() {
    QV_TEST_JVMTI_VERSION=0x30010200 java -Xmx256m -XX:+UseSerialGC "-Xbootclasspath/a:$testing_classes" \
        -cp "$testing_classes" "$@" com.vantorell.diagnostics.agent.testing.ClassRoad --classes "$java_classes" \
        --define 1000 "$classes" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    local micros
    micros=$(sed -n "s/^road: defined $classes in \([0-9]*\) us$/\1/p" "$work/out")
    [ -n "$micros" ] || { cat "$work/out" >&2; exit 1; }
    awk -v m="$micros" -v n="$classes" 'BEGIN { printf "%.3f\n", m / n }'
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ways=(floor peer exclude agent)
arguments_of() {
    case "$1" in
        floor) ;;
        peer) echo "-agentpath:$peer=hook" ;;
        exclude) echo "-agentpath:$core=$agent_options,exclude=starts:org/roadtest/" ;;
        agent) echo "-agentpath:$core=$agent_options" ;;
    esac
}
# One warm-up run each (class data sharing, page cache, the Collector's first registration).
for way in "${ways[@]}"; do
    # shellcheck disable=SC2046
    run_once $(arguments_of "$way") >/dev/null
    : >"$work/$way"
done
for _ in $(seq "$runs"); do
    for way in "${ways[@]}"; do
        # shellcheck disable=SC2046
        run_once $(arguments_of "$way") >>"$work/$way"
    done
done
floor=$(median <"$work/floor")
peer_us=$(median <"$work/peer")
exclude=$(median <"$work/exclude")
agent=$(median <"$work/agent")
awk -v f="$floor" -v p="$peer_us" -v e="$exclude" -v a="$agent" -v n="$runs" -v c="$classes" 'BEGIN {
    printf "%d generated classes defined in loaders of their own, %d interleaved runs each, median per class:\n", c, n
    printf "  floor    no agent                                     %8.2f us\n", f
    printf "  peer     a JVMTI agent whose hook does nothing        %8.2f us   (%.2f x floor)\n", p, p / f
    printf "  exclude  the agent, every class excluded              %8.2f us   (%.2f x peer)\n", e, e / p
    printf "  agent    the agent, every class offered over loopback %8.2f us   (%.2f x peer)\n", a, a / p
}'
