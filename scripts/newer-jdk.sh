#!/usr/bin/env bash
# Prints the home of the newest JDK of version 21 or later under /usr/lib/jvm (one with a server VM, java,
# jcmd and jmap), or nothing when there is none. QV_NEWER_JDK names one instead (it is checked the same way).
#   scripts/newer-jdk.sh
set -euo pipefail

major_of() {
    # The major version from the JDK's release file (JAVA_VERSION="25.0.3"; "1.8.0" for the old scheme).
    local version
    version=$(sed -n 's/^JAVA_VERSION="\([^"]*\)".*/\1/p' "$1/release" 2>/dev/null | head -n 1)
    version=${version#1.}
    echo "${version%%[!0-9]*}"
}

usable() {
    [ -f "$1/release" ] && [ -f "$1/lib/server/libjvm.so" ] && [ -x "$1/bin/java" ] && [ -x "$1/bin/jcmd" ] &&
        [ -x "$1/bin/jmap" ]
}

best=""
best_major=0
for home in ${QV_NEWER_JDK:-/usr/lib/jvm/*}; do
    home=$(readlink -f "$home" 2>/dev/null) || continue
    usable "$home" || continue
    major=$(major_of "$home")
    [ -n "$major" ] || continue
    if [ "$major" -ge 21 ] && [ "$major" -gt "$best_major" ]; then
        best=$home
        best_major=$major
    fi
done
[ -z "$best" ] || echo "$best"
