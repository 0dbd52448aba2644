# Shared by the benchmark scripts that run a Java VM against the development Collector (sourced, not run).
#   bench_workdir <name>        makes $work, a private temporary directory removed at the end, and ends the
#                               processes named by $collector_pid and $java_pid then
#   start_collector <args...>   starts qvfakecollector ($collector_program) with the arguments; sets
#                               $collector_pid and $port, its log in $work/collector.log
#   end_program                 waits for the Java program ($java_pid) to end, then ends the collector
#   wait_for <file> <pattern> <seconds>
#   rss_kb <pid>
#   bench_heap_setup [target...]
#                               builds the agent core, the development Collector, the Java test classes and the
#                               targets named in the plain build; sets $core, $collector_program,
#                               $testing_classes and $jdks (JDK 17 and the newest JDK 21 or later present)

collector_pid=""
java_pid=""

bench_cleanup() {
    for pid in "$java_pid" "$collector_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}

bench_workdir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    chmod 700 "$work"
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

start_collector() {
    "$collector_program" --port-file "$work/port" "$@" >"$work/collector.log" 2>&1 &
    collector_pid=$!
    for _ in $(seq 1000); do
        [ -s "$work/port" ] && break
        kill -0 "$collector_pid" 2>/dev/null || { cat "$work/collector.log" >&2; exit 1; }
        sleep 0.01
    done
    port=$(cat "$work/port")
}

end_program() {
    wait "$java_pid"
    java_pid=""
    kill "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
    collector_pid=""
}

wait_for() {
    for _ in $(seq $(($3 * 100))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    echo "timed out waiting for '$2' in $1" >&2
    cat "$1" >&2
    exit 1
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

bench_heap_setup() {
    QV_TARGETS="qvagentcore qvfakecollector qvtestjavaclasses $*" scripts/build.sh plain >/dev/null
    core=$PWD/build/plain/src/libqvagentcore.so
    collector_program=$PWD/build/plain/tests/qvfakecollector
    testing_classes=$PWD/build/plain/tests/java-testing-classes
    jdks=(/usr/lib/jvm/java-17-openjdk-amd64)
    local newer
    newer=$(scripts/newer-jdk.sh)
    if [ -n "$newer" ]; then
        jdks+=("$newer")
    fi
}
