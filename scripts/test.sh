#!/usr/bin/env bash
# Builds everything and runs every test, first with g++ (preset "default"), then with clang and the
# address and undefined-behaviour sanitizers plus the fuzz smoke runs (preset "sanitize").
# Usage: scripts/test.sh [preset ...]    (no argument: both presets)
# Builds and tests use every processor unless CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL say
# otherwise (a machine shared with other builds). The whole output of each preset's build and test
# run is in build/<preset>/build.log and build/<preset>/ctest.log.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh || exit 1
source scripts/progress.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default sanitize)
mapfile -t known < <(cmake --list-presets=test | sed -n 's/^ *"\([^"]*\)".*/\1/p')
for preset in "${presets[@]}"; do
  if [[ " ${known[*]} " != *" $preset "* ]]; then
    echo "test.sh: there is no preset \"$preset\"; the presets are: ${known[*]}"
    exit 1
  fi
done
bash scripts/check_format.sh || exit 1

build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  mkdir -p "build/$preset"
  log="build/$preset/build.log"
  if ! cmake --preset "$preset" >"$log" 2>&1 ||
     ! build_with_progress "$log" cmake --build --preset "$preset" --parallel "$build_jobs"; then
    tail -n 60 "$log"
    echo "the whole output is in $log"
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: tests"
  log="build/$preset/ctest.log"
  if ! test_with_progress "$log" ctest --preset "$preset" --parallel "$test_jobs"; then
    failed+=("$preset (tests)")
  fi
  echo "the whole output is in $log"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
