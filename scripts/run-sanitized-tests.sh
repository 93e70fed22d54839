#!/usr/bin/env bash
# Runs the unit and peer tests of a sanitizer build and ends with one line of counts.
#   run-sanitized-tests.sh address|thread BUILD [JOBS] [ctest arguments...]
# Every process the tests start (test programs, vemro-cli, helper copies) writes its sanitizer
# reports into BUILD/sanitizer-logs, so that reports of children whose output a test swallows
# are counted too; the reports are listed by kind after the tests. Exit status: non-zero when a
# test failed or any report was written.
# The window tests are left out: GTK and WebKit are not instrumented (TSan cannot see GLib's own
# locks and would report every hand-off between its threads), and the window code they drive
# runs in the unit tests' libraries as well.
set -uo pipefail
kind=${1:?address or thread}; shift
build=${1:?build folder}; shift
jobs=${1:-$(nproc)}; shift || true
here=$(cd "$(dirname "$0")" && pwd)
supp="$here/sanitizers"
logs="$(cd "$build" && pwd)/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

case "$kind" in
  address)
    export ASAN_OPTIONS="log_path=$logs/report:detect_leaks=1:check_initialization_order=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="log_path=$logs/report:halt_on_error=1:print_stacktrace=1"
    ;;
  thread)
    export TSAN_OPTIONS="log_path=$logs/report:suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
    ;;
  *) echo "run-sanitized-tests: unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
esac

log=$(mktemp)
times_file=$(mktemp)
start=$(date +%s)
(cd "$build" && /usr/bin/time -f "%U %S" -o "$times_file" \
   ctest --output-on-failure --timeout 900 -j"$jobs" -L '^(unit|peer)$' "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
wall=$(( $(date +%s) - start ))
cpu=$(tail -n 1 "$times_file" | awk '{printf "%d", $1 + $2}')
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
rm -f "$log" "$times_file"

# One SUMMARY line ends each report (a leak report sums up one process's leaks).
shopt -s nullglob
files=("$logs"/report.*)
count() { cat "${files[@]}" /dev/null | grep -cE "^SUMMARY: $1"; }
lsan=$(count 'AddressSanitizer: [0-9]+ byte')
asan=$(( $(count AddressSanitizer) - lsan ))
ubsan=$(count UndefinedBehaviorSanitizer)
tsan=$(count ThreadSanitizer)
total=$((asan + lsan + ubsan + tsan))
if [[ ${#files[@]} -gt 0 ]]; then
  echo
  echo "== sanitizer reports (in $logs)"
  for f in "${files[@]}"; do
    echo "-- $(basename "$f"): $(grep -m1 -vE '^=+$|^$' "$f" | sed -E 's/^==[0-9]+==//')"
  done
  echo "-- by kind:"
  cat "${files[@]}" | grep -h '^SUMMARY:' | sed -E 's/ in [0-9]+ allocation\(s\)//; s/[0-9]+ byte\(s\)/N bytes/' |
    sort | uniq -c | sort -rn
fi
case "$kind" in
  address) counts="AddressSanitizer $asan, LeakSanitizer $lsan, UndefinedBehaviorSanitizer $ubsan" ;;
  thread) counts="ThreadSanitizer $tsan" ;;
esac
echo "sanitizer summary ($kind): $total reports in ${#files[@]} processes ($counts);" \
  "${summary:-no tests ran}; wall ${wall}s, CPU ${cpu:-?}s"
[[ $status -eq 0 && $total -eq 0 && ${#files[@]} -eq 0 ]]
