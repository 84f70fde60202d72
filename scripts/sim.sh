#!/usr/bin/env bash
# Builds the host simulator and runs it: no argument runs every scenario, "--list" names them,
# a scenario name runs that one.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake --preset default >build-sim.log 2>&1 || { tail -n 40 build-sim.log; exit 1; }
cmake --build --preset default --target sim --parallel "$(nproc)" >>build-sim.log 2>&1 ||
  { tail -n 60 build-sim.log; exit 1; }
exec build/default/sim/sim "$@"
