#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with ctest.
# Usage: scripts/test.sh [preset]   (preset: default, asan or tsan; default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
