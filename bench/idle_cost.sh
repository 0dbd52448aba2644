#!/usr/bin/env bash
# Idle cost of the host agent (a benchmark, not a test; CI does not run it): the launcher running the agent
# core against the development Collector (qvfakecollector) with the normal 10-second timer period. After the
# agent registered, it measures over QV_IDLE_SECONDS (60 by default) of wall time the CPU time of the
# launcher process (user + system, every thread, from /proc/<pid>/stat) and its resident memory, and prints
# them beside the same figures of an idle `sleep` process measured over the same interval as the floor.
# Goal: under 0.05% of one core.
# The Collector asks for the process metrics of processes matching QV_IDLE_PATTERN ('qvhostagent' by default),
# which makes every tick scan the stat and cmdline files of every process of the host; an empty pattern switches
# the process metrics off and shows the cost of the agent's own running.
#   bench/idle_cost.sh            (builds the three programs of the plain build first)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QV_IDLE_SECONDS:-60}
QV_TARGETS="qvagentlauncher qvagentcore qvfakecollector" scripts/build.sh plain >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/qvidle.XXXXXX")
chmod 700 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

build/plain/tests/qvfakecollector --pattern "${QV_IDLE_PATTERN-qvhostagent}" --port-file "$work/port" >"$work/collector.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
mkdir -m 700 "$work/storage"
QV_STORAGE="$work/storage" build/plain/src/qvhostagent "server=127.0.0.1:$port" "storage=$work/storage" "collectorlist=$work/peers" \
    loglevelcon=warning >"$work/agent.log" 2>&1 &
agent=$!
pids+=("$agent")
sleep 100000 &
floor=$!
pids+=("$floor")

for _ in $(seq 300); do grep -q "registration #1" "$work/collector.log" && break; sleep 0.1; done
grep -q "registration #1" "$work/collector.log" || { echo "the agent did not register" >&2; exit 1; }
# Let start-up settle (first ticks, channel set-up) before the interval.
sleep 12

ticks=$(getconf CLK_TCK)
# User + system time of the whole process in clock ticks (threads that ended included; tick-sampled).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Time on a processor of the process's threads in nanoseconds (exact; threads alive at the reading).
run_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d\n", s }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# One line per thread: id, nanoseconds on a processor, voluntary context switches (its wake-ups, roughly).
per_thread() {
    for task in /proc/"$1"/task/*; do
        echo "${task##*/} $(awk '{ print $1 }' "$task/schedstat") $(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$task/status")"
    done | sort
}

start=$(date +%s.%N)
agent_ticks=$(cpu_ticks "$agent"); floor_ticks=$(cpu_ticks "$floor")
agent_ns=$(run_ns "$agent"); floor_ns=$(run_ns "$floor")
per_thread "$agent" >"$work/threads.before"
sleep "$seconds"
per_thread "$agent" >"$work/threads.after"
agent_ticks=$(($(cpu_ticks "$agent") - agent_ticks)); floor_ticks=$(($(cpu_ticks "$floor") - floor_ticks))
agent_ns=$(($(run_ns "$agent") - agent_ns)); floor_ns=$(($(run_ns "$floor") - floor_ns))
end=$(date +%s.%N)
agent_rss=$(rss_kb "$agent")
floor_rss=$(rss_kb "$floor")
events=$(grep -c "event: host metrics:" "$work/collector.log" || true)
threads=$(ls "/proc/$agent/task" | wc -l)

awk -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" -v hz="$ticks" \
    -v at="$agent_ticks" -v ft="$floor_ticks" -v an="$agent_ns" -v fn="$floor_ns" \
    -v ar="$agent_rss" -v fr="$floor_rss" -v events="$events" -v threads="$threads" 'BEGIN {
    acpu = an / 1e9 / wall * 100; fcpu = fn / 1e9 / wall * 100
    printf "host agent idle cost over %.1f s of wall time (%d threads, %d host metric events so far)\n", wall, threads, events
    printf "  CPU    launcher %.4f%% of a core (%.1f ms on a processor, %d ticks of %d Hz)\n", acpu, an / 1e6, at, hz
    printf "         floor (sleep) %.4f%% (%.3f ms, %d ticks)   ratio %s\n", fcpu, fn / 1e6, ft,
        (fn > 0 ? sprintf("%.0f", an / fn) : "n/a")
    printf "  RSS    launcher %d kB   floor (sleep) %d kB   ratio %.1f\n", ar, fr, ar / fr
    printf "  goal   under 0.05%% of a core: %s\n", (acpu < 0.05 ? "met" : "NOT met")
}'
# Where the time went: the threads in the order they were made (the launcher's first), with their wake-ups.
echo "  per thread (ms on a processor, wake-ups over the interval):"
join "$work/threads.before" "$work/threads.after" | sort -n | awk '{ printf "         thread %d: %.1f ms, %d wake-ups\n", NR, ($4 - $2) / 1e6, $5 - $3 }'
