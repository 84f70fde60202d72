#!/usr/bin/env bash
# Builds the host simulator and runs it: no argument runs every scenario, "--list" names them,
# a scenario name runs that one, "--verbose" also shows every app's log lines.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
mkdir -p build/default
log=build/default/sim-build.log
cmake --preset default >"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
cmake --build --preset default --target sim --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >>"$log" 2>&1 ||
  { tail -n 60 "$log"; echo "sim: the build failed; its whole output is in $log"; exit 1; }
exec build/default/sim/sim "$@"
