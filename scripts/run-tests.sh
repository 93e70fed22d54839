#!/usr/bin/env bash
# Runs every test with ctest and ends with one line that says what ran.
set -uo pipefail
build=${1:-build}; shift || true
jobs=${1:-$(nproc)}; shift || true
log=$(mktemp)
(cd "$build" && ctest --output-on-failure --timeout 900 -j"$jobs" "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
labels=$(awk '/Label Time Summary:/{f=1;next} f&&/^[a-z]+ +=/{printf "%s%s", sep, $1; sep=", "} f&&/^$/{f=0}' "$log")
rm -f "$log"
echo "test summary: ${summary:-no tests ran}${labels:+ (labels: $labels)}"
exit "$status"
