#!/usr/bin/env bash
# Runs every benchmark program; each prints our figure, the peer's and the ratio.
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
