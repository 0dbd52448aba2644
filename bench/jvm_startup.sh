#!/usr/bin/env bash
# What the agent core adds to the start of a Java VM (a benchmark, not a test; CI does not run it): the wall
# time and the peak resident size of `java Hello` run QV_STARTUP_RUNS times (20 by default) in each of these
# ways, interleaved so that the machine's load falls on all of them alike:
#   floor  java Hello
#   peer   java -agentpath:<a JVMTI agent that does nothing> Hello
#   agent  java -agentpath:<libqvagentcore.so>=server=127.0.0.1:9,wait=0,storage=...,loglevelcon=none,... Hello
#   logs   the same with the agent's default log levels (its banner and start lines on the console and in its
#          log file in the storage), as a program started with only "server=...,wait=0" has them
# The agent finds no Collector (nothing listens on port 9 of the loopback) and, with wait=0, tries once and
# goes on without instrumentation, as on a host whose Collector is down; it still starts its threads with the
# VM and stops them at the VM's end. On each JDK (JDK 17 and the newest JDK 21 or later under /usr/lib/jvm, or
# the homes QV_STARTUP_JDKS names) it prints the medians and each agent row's ratio to the peer of the same
# run. Goal: within 1.10 times the peer's wall time and 10 MiB of its peak resident size.
# A last way, run beside them, shows where the time goes: the agent with hirestimer=os, which takes the
# POSIX clock without the automatic timer choice's sanity check (a comparison with the wall clock over 1 ms or
# more).
#   bench/jvm_startup.sh          (builds the core and the peer agent of the plain build first)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${QV_STARTUP_RUNS:-20}
QV_TARGETS="qvagentcore qvnoopjvmtiagent" scripts/build.sh plain >/dev/null
core=$PWD/build/plain/src/libqvagentcore.so
peer=$PWD/build/plain/bench/libqvnoopjvmtiagent.so
if [ -n "${QV_STARTUP_JDKS:-}" ]; then
    read -r -a jdks <<<"$QV_STARTUP_JDKS"
else
    jdks=(/usr/lib/jvm/java-17-openjdk-amd64)
    newer=$(scripts/newer-jdk.sh)
    if [ -n "$newer" ]; then
        jdks+=("$newer")
    fi
fi
[ -x /usr/bin/time ] || { echo "jvm_startup.sh: GNU time (/usr/bin/time) measures the peak resident size" >&2; exit 1; }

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
javac --release 17 -d "$work" "$work/Hello.java"
mkdir -m 700 "$work/storage" "$work/logstorage"
server="server=127.0.0.1:9,wait=0"
quiet="$server,storage=$work/storage,loglevelcon=none,loglevelfile=none"
logs="$server,storage=$work/logstorage"

# One run of java with the extra arguments: "<microseconds of wall time> <peak resident KiB>"; the run must
# print Hello.
run_once() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -o "$work/rss" -f "%M" "$java" -Xshare:auto "$@" -cp "$work" Hello >"$work/out" 2>"$work/err" ||
        { cat "$work/out" "$work/err" >&2; exit 1; }
    end=$(date +%s%N)
    grep -q '^Hello$' "$work/out" || { cat "$work/out" "$work/err" >&2; exit 1; }
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$work/rss")"
}

# The median of column $1 of the lines on stdin.
median() {
    awk -v c="$1" '{ print $c }' | sort -n |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for home in "${jdks[@]}"; do
    java=$home/bin/java
    [ -x "$java" ] || { echo "jvm_startup.sh: no java in $home" >&2; exit 1; }
    version=$("$java" -version 2>&1 | head -n 1)
    # One warm-up run each (class data sharing, page cache).
    run_once >/dev/null
    run_once "-agentpath:$peer" >/dev/null
    run_once "-agentpath:$core=$quiet" >/dev/null
    run_once "-agentpath:$core=$logs" >/dev/null
    for way in floor peer agent logs agentos; do : >"$work/$way"; done
    for _ in $(seq "$runs"); do
        run_once >>"$work/floor"
        run_once "-agentpath:$peer" >>"$work/peer"
        run_once "-agentpath:$core=$quiet" >>"$work/agent"
        run_once "-agentpath:$core=$logs" >>"$work/logs"
        run_once "-agentpath:$core=$quiet,hirestimer=os" >>"$work/agentos"
    done
    args=()
    for way in floor peer agent logs agentos; do
        args+=(-v "${way}_us=$(median 1 <"$work/$way")" -v "${way}_kb=$(median 2 <"$work/$way")")
    done
    awk "${args[@]}" -v n="$runs" -v jdk="$version" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
        printf "%s: java Hello, %d interleaved runs each, medians (load average %s):\n", jdk, n, load
        printf "  floor  java Hello                              %8.1f ms  %6.1f MiB\n", floor_us / 1000, floor_kb / 1024
        printf "  peer   with a JVMTI agent that does nothing    %8.1f ms  %6.1f MiB   (%.3f x floor)\n",
            peer_us / 1000, peer_kb / 1024, peer_us / floor_us
        row("agent  with libqvagentcore, no Collector      ", agent_us, agent_kb)
        row("logs   the same, default log levels           ", logs_us, logs_kb)
        row("       the agent row with hirestimer=os       ", agentos_us, agentos_kb)
    }
    function row(name, us, kb,   ratio, mib) {
        ratio = us / peer_us
        mib = (kb - peer_kb) / 1024
        printf "  %s %8.1f ms  %6.1f MiB   %.3f x peer (%+.1f ms), %+.1f MiB: %s\n", name, us / 1000, kb / 1024,
            ratio, (us - peer_us) / 1000, mib, (ratio <= 1.10 && mib <= 10 ? "met" : "MISSED")
    }'
done
