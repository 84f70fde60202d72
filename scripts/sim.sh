#!/usr/bin/env bash
# Builds the host simulator and runs it: no argument runs every scenario, "--list" names them,
# a scenario name runs that one, "--verbose" also shows every app's log lines.
# The build uses every processor unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise; its whole output
# is in build/default/sim-build.log.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
source scripts/progress.sh
mkdir -p build/default
log=build/default/sim-build.log
: >"$log"
# The tree is configured once: the build itself configures again when a CMakeLists.txt changed, and
# only a changed preset needs it here.
if [ ! -f build/default/build.ninja ] || [ CMakePresets.json -nt build/default/CMakeCache.txt ]; then
  cmake --preset default >"$log" 2>&1 ||
    { tail -n 40 "$log"; echo "sim: the configure failed; its whole output is in $log"; exit 1; }
fi
build_with_progress "$log" cmake --build --preset default --target sim --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" ||
  { tail -n 60 "$log"; echo "sim: the build failed; its whole output is in $log"; exit 1; }
exec build/default/sim/sim "$@"
