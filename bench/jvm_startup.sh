#!/usr/bin/env bash
# What the agent core adds to the start of a Java VM (a benchmark, not a test; CI does not run it): the wall
# time of `java Hello` run QV_STARTUP_RUNS times (20 by default) in each of three ways, interleaved so that
# the machine's load falls on all of them alike:
#   floor  java Hello
#   peer   java -agentpath:<a JVMTI agent that does nothing> Hello
#   agent  java -agentpath:<libqvagentcore.so>=server=127.0.0.1:1,wait=0,... Hello
# The agent finds no Collector (nothing listens on port 1 of the loopback) and, with wait=0, tries once and
# goes on without instrumentation, as on a host whose Collector is down; it still starts its threads with the
# VM and stops them at the VM's end. It prints the medians and the agent's overhead against the peer.
# Goal: within 10 ms of the peer.
# A fourth way, run beside them, shows where the time goes: the agent with hirestimer=os, which takes the
# POSIX clock without the automatic timer choice's sanity check (a comparison with the wall clock over 1 ms or
# more).
#   bench/jvm_startup.sh          (builds the core and the peer agent of the plain build first)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${QV_STARTUP_RUNS:-20}
QV_TARGETS="qvagentcore qvnoopjvmtiagent" scripts/build.sh plain >/dev/null
core=$PWD/build/plain/src/libqvagentcore.so
peer=$PWD/build/plain/bench/libqvnoopjvmtiagent.so

work=$(mktemp -d "${TMPDIR:-/tmp}/qvjvmstart.XXXXXX")
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT
cat >"$work/Hello.java" <<'JAVA'
public class Hello {
    public static void main(String[] args) {
        System.out.println("Hello");
    }
}
JAVA
javac -d "$work" "$work/Hello.java"
mkdir -m 700 "$work/storage"
agent_options="server=127.0.0.1:1,wait=0,storage=$work/storage,loglevelcon=none,loglevelfile=none"

# Milliseconds of one run of java with the extra arguments; the run must print Hello.
run_once() {
    local start end
    start=$(date +%s%N)
    java -Xshare:auto "$@" -cp "$work" Hello >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    end=$(date +%s%N)
    grep -q '^Hello$' "$work/out" || { cat "$work/out" >&2; exit 1; }
    echo $(( (end - start) / 1000 ))
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One warm-up run each (class data sharing, page cache).
run_once >/dev/null
run_once "-agentpath:$peer" >/dev/null
run_once "-agentpath:$core=$agent_options" >/dev/null
: >"$work/floor"; : >"$work/peer"; : >"$work/agent"; : >"$work/agentos"
for _ in $(seq "$runs"); do
    run_once >>"$work/floor"
    run_once "-agentpath:$peer" >>"$work/peer"
    run_once "-agentpath:$core=$agent_options" >>"$work/agent"
    run_once "-agentpath:$core=$agent_options,hirestimer=os" >>"$work/agentos"
done
floor_us=$(median <"$work/floor")
peer_us=$(median <"$work/peer")
agent_us=$(median <"$work/agent")
agentos_us=$(median <"$work/agentos")
awk -v f="$floor_us" -v p="$peer_us" -v a="$agent_us" -v o="$agentos_us" -v n="$runs" 'BEGIN {
    printf "java Hello, %d interleaved runs each, median wall time:\n", n
    printf "  floor  java Hello                              %8.1f ms\n", f / 1000
    printf "  peer   with a JVMTI agent that does nothing    %8.1f ms   (%.3f x floor)\n", p / 1000, p / f
    printf "  agent  with libqvagentcore, no Collector       %8.1f ms   (%.3f x floor, %.3f x peer)\n", a / 1000, a / f, a / p
    printf "         the same with hirestimer=os             %8.1f ms   (%.3f x floor, %.3f x peer)\n", o / 1000, o / f, o / p
    printf "  overhead of the agent against the peer: %+.1f ms (goal: within 10 ms) %s; with hirestimer=os %+.1f ms\n", (a - p) / 1000, (a - p <= 10000 ? "met" : "MISSED"), (o - p) / 1000
}'
