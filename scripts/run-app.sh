#!/usr/bin/env bash
# Starts the application; under Xvfb when there is no display.
set -euo pipefail
build=${1:-build}
exe="$build/src/shell/vemro"
if [[ ! -x "$exe" ]]; then
  echo "run-app: $exe was not built" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-app: no display, starting under Xvfb"
  exec xvfb-run -a -s "-screen 0 1400x900x24" "$exe" "${@:2}"
fi
exec "$exe" "${@:2}"
