#!/usr/bin/env bash
# Builds and runs every test: the whole suite, plainly and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
for preset in default sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
