#!/usr/bin/env bash
# The main job: builds the launcher, the agent core and the development Collector (qvfakecollector), then
# runs the host agent against that Collector for about half a minute and shows what happens:
#   - the launcher downloads the agent core from the Collector and checks its digest, then loads it;
#   - the core registers as a host agent and opens its control and event channels;
#   - host and process metric events arrive every timer period (shortened here to QV_RUN_PERIOD_MS,
#     2000 ms by default; a normal run ticks every 10 s);
#   - the Collector sends the restart command (109) QV_RUN_RESTART_AFTER seconds after the first
#     registration; the launcher restarts the core without downloading it again;
#   - SIGTERM stops the launcher, which must exit with status 0;
#   - then a small Java program (the Java test classes' AgentHost) runs in a Java VM with the agent core
#     loaded as a JVMTI agent (-agentpath): the agent registers as a Java agent, negotiates JVMTI capabilities
#     and events with the Collector (requests 12 and 13), gets its Java-side classes from it and defines them,
#     starts with the VM (its metrics timer calls the Java side from the thread group "vantorell"), sends
#     pings and metric events on its own, answers the Collector's thread dump command (13, QV_RUN_DUMP_AFTER
#     seconds after its registration) with a dump of the VM's threads that the Collector prints decoded, and
#     its full heap dump command (22, a second later) with a heap dump that the Collector shows decoded with
#     its top classes, and shuts down at the VM's end, which exits with status 0.
# Everything runs on a free loopback port with a private storage folder that is removed at the end, and the
# script stops everything it started. The Collector's lines start with "[collector", the launcher's and
# the agent's own console lines with "[agent]", the Java VM's (the program's and the agent's inside it) with
# "[java]". Exit status 0 when every step above was seen.
set -euo pipefail
cd "$(dirname "$0")/.."

period_ms=${QV_RUN_PERIOD_MS:-2000}
restart_after=${QV_RUN_RESTART_AFTER:-8}
stop_after=${QV_RUN_STOP_AFTER:-16}
dump_after=${QV_RUN_DUMP_AFTER:-3}

scripts/setup.sh
QV_TARGETS="qvagentlauncher qvagentcore qvfakecollector qvtestjavaclasses" scripts/build.sh plain

launcher=build/plain/src/qvhostagent
collector_program=build/plain/tests/qvfakecollector
core=$PWD/build/plain/src/libqvagentcore.so
# The agent's Java side here is the test stand-in the Collector serves; its testing package (which the
# served classes use) goes on the boot class path, and the program comes from there too.
java_testing_classes=$PWD/build/plain/tests/java-testing-classes

work=$(mktemp -d "${TMPDIR:-/tmp}/qvrun.XXXXXX")
chmod 700 "$work"
collector_pid=""
agent_pid=""
java_pid=""

stop_process() {
    local pid=$1
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
}

cleanup() {
    stop_process "$java_pid"
    stop_process "$agent_pid"
    stop_process "$collector_pid"
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo
echo "== starting the Collector (qvfakecollector) on a free loopback port"
: >"$work/collector.log"
"$collector_program" --port-file "$work/port" --command "109@$restart_after" --java-command "13@$dump_after" \
    --java-command "22@$((dump_after + 1))" \
    >"$work/collector.log" 2>&1 &
collector_pid=$!
tail -n +1 -f --pid="$collector_pid" "$work/collector.log" &

for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    kill -0 "$collector_pid" 2>/dev/null || { echo "the Collector did not start" >&2; exit 1; }
    sleep 0.1
done
port=$(cat "$work/port")

echo "== starting qvhostagent against 127.0.0.1:$port (storage $work/storage)"
mkdir -m 700 "$work/storage"
QV_STORAGE="$work/storage" "$launcher" "server=127.0.0.1:$port" "storage=$work/storage" "collectorlist=$work/peers" \
    "timerperiod=$period_ms" loglevelcon=info >"$work/agent.log" 2>&1 &
agent_pid=$!
tail -n +1 -f --pid="$agent_pid" "$work/agent.log" | sed -u 's/^/[agent] /' &

# Waits until the Collector's log has a line matching the pattern, or the time is up.
wait_for_line() {
    local pattern=$1 seconds=$2
    for _ in $(seq $((seconds * 10))); do
        grep -q -- "$pattern" "$work/collector.log" && return 0
        sleep 0.1
    done
    return 1
}

wait_for_line "registration #1" 30 || true
sleep "$stop_after"

echo "== sending SIGTERM to qvhostagent (pid $agent_pid)"
kill -TERM "$agent_pid" 2>/dev/null || true
set +e
wait "$agent_pid"
launcher_status=$?
set -e
agent_pid=""

echo
echo "== running a Java program with the agent: java -agentpath:$core=server=127.0.0.1:$port,..."
metric_lines_before=$(grep -c "event: host metrics:" "$work/collector.log" || true)
ping_lines_before=$(grep -c "event: ping" "$work/collector.log" || true)
rm -f "$work/java-release"
: >"$work/java.log"
java -Xbootclasspath/a:"$java_testing_classes" -cp "$java_testing_classes" \
    "-agentpath:$core=server=127.0.0.1:$port,storage=$work/storage,loglevelcon=info" \
    com.vantorell.diagnostics.agent.testing.AgentHost --agent-calls 1 --await "$work/java-release" \
    >"$work/java.log" 2>&1 &
java_pid=$!
tail -n +1 -f --pid="$java_pid" "$work/java.log" | sed -u 's/^/[java] /' &
# The agent's metric events come at its first timer pass (every 10 s); the thread dump a few seconds after its
# registration.
for _ in $(seq 300); do
    [ "$(grep -c "event: host metrics:" "$work/collector.log" || true)" -gt "$metric_lines_before" ] &&
        grep -q "thread dump: dumpEnd" "$work/collector.log" &&
        grep -q "heap dump #.*: kind 34" "$work/collector.log" && break
    kill -0 "$java_pid" 2>/dev/null || break
    sleep 0.1
done
touch "$work/java-release"
set +e
wait "$java_pid"
java_status=$?
set -e
java_pid=""

stop_process "$collector_pid"
collector_pid=""
wait 2>/dev/null || true

echo
echo "== what the run showed"
status=0
check() {
    local text=$1 file=$2 pattern=$3 minimum=${4:-1}
    local count
    count=$(grep -c -- "$pattern" "$work/$file" || true)
    if [ "$count" -ge "$minimum" ]; then
        printf '  ok       %s (%d)\n' "$text" "$count"
    else
        printf '  MISSING  %s (%d seen, %d wanted)\n' "$text" "$count" "$minimum"
        status=1
    fi
}
check "library downloaded (210)" collector.log "launcher asked for the library (210): library sent"
check "digest checked, library stored and loaded" agent.log "Successfully loaded agent binary"
check "registration as a host agent" collector.log "agent.subtechtype=host" 2
check "host metric events" collector.log "event: host metrics:" 2
check "process metric events" collector.log "event: process metrics:" 2
check "restart command sent" collector.log "control: sending command 109"
check "restart without a second download (200)" collector.log "launcher has this version already (200)"
printf '  note     OS metric events: %s (only the development kit agent registers them)\n' \
    "$(grep -c 'event: OS metrics:' "$work/collector.log" || true)"
if [ "$launcher_status" -eq 0 ]; then
    echo "  ok       qvhostagent stopped on SIGTERM with exit status 0"
else
    echo "  FAILED   qvhostagent exit status $launcher_status after SIGTERM"
    status=1
fi
echo "  -- the Java program with the agent"
check "registration as a Java agent" collector.log "agent type 1 (Java)"
check "agent classes asked of the Collector" collector.log "instrumentation: agent classes requested"
check "capabilities negotiated (12 and 13)" collector.log "instrumentation: active capabilities"
check "events negotiated (12 and 13)" collector.log "instrumentation: active event notifications"
check "agent classes defined, agent started: its Java side called from \"vantorell\"" java.log \
    "host: agent call .* in vantorell"
check "pings from the Java agent" collector.log "event: ping" $((ping_lines_before + 1))
check "metric events after the Java agent's first timer pass" collector.log "event: host metrics:" \
    $((metric_lines_before + 1))
check "thread dump command sent" collector.log "control: sending command 13"
check "thread dump: the VM's threads with their stacks" collector.log "thread dump: thread key=" 3
check "thread dump: the program's main thread, waiting" collector.log "thread dump: thread key=.* name=main group=main .* state=[45] "
check "thread dump: the agent's threads in \"vantorell\"" collector.log "thread dump: thread key=.* group=vantorell"
check "thread dump: stack frames" collector.log "thread dump: frame class=" 10
check "thread dump complete (end record)" collector.log "thread dump: dumpEnd"
check "heap dump asked for (22)" collector.log "control: sending command 22"
check "heap dump received whole and decoded" collector.log "heap dump #.*: kind 34, ended"
check "the heap dump's top classes" collector.log "heap dump #.*: top class " 5
check "agent shut down at the VM's end" java.log "Shutdown successful"
if [ "$java_status" -eq 0 ]; then
    echo "  ok       the Java program exited with status 0"
else
    echo "  FAILED   the Java program's exit status $java_status"
    status=1
fi
exit "$status"
