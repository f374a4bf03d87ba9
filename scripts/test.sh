#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with ctest.
# Usage: scripts/test.sh [preset]   (preset: default, asan, tsan or windows; default: default)
# windows cross-builds with mingw-w64 and runs the tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = windows ]; then
  bash scripts/install-deps.sh windows
else
  bash scripts/install-deps.sh
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
