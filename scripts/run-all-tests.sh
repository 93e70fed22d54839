#!/usr/bin/env bash
# What `make test` runs: every test of the normal build, then (when ASAN_BUILD is given) the unit
# and peer tests of the AddressSanitizer + UndefinedBehaviorSanitizer build. Each run ends with
# its own summary line; the last line joins the two, so the closing line says all that ran.
#   run-all-tests.sh BUILD ASAN_BUILD|"" JOBS [ctest arguments...]
set -uo pipefail
build=${1:?build folder}; asan_build=${2-}; jobs=${3:-$(nproc)}
shift 3 || shift $#
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$here/run-tests.sh" "$build" "$jobs" "$@" | tee "$out"
status=${PIPESTATUS[0]}
closing=$(tail -n 1 "$out")

if [[ -n "$asan_build" ]]; then
  echo
  echo "== the unit and peer tests again, under AddressSanitizer + UndefinedBehaviorSanitizer"
  "$here/run-sanitized-tests.sh" address "$asan_build" "$jobs" "$@" | tee "$out"
  sanitized=${PIPESTATUS[0]}
  closing="$closing | $(tail -n 1 "$out")"
  [[ $status -eq 0 ]] && status=$sanitized
fi
echo "$closing"
exit "$status"
