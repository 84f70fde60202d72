#!/usr/bin/env bash
# Builds everything and runs every test, first with g++ (preset "default"), then with clang and the
# address and undefined-behaviour sanitizers plus the fuzz smoke runs (preset "sanitize").
# Usage: scripts/test.sh [preset ...]    (no argument: both presets)
# Builds and tests use every processor unless CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL say
# otherwise (a machine shared with other builds).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh || exit 1
bash scripts/check_format.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default sanitize)
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  mkdir -p "build/$preset"
  log="build/$preset/build.log"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" --parallel "$build_jobs" >>"$log" 2>&1; then
    tail -n 60 "$log"
    echo "the whole output is in $log"
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: tests"
  if ! ctest --preset "$preset" --parallel "$test_jobs"; then
    failed+=("$preset (tests)")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
