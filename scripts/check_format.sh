#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format 14 makes of it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "format: the files above differ from .clang-format; run: cmake --build --preset default --target format"
  exit 1
fi
echo "format: ${#sources[@]} sources follow .clang-format"
