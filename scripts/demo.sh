#!/usr/bin/env bash
# The library's main job in one command: installs what is missing, builds the `tarlo` program
# and runs `tarlo demo` (a login, the account and two signings against emulators in-process).
# Usage: scripts/demo.sh [tarlo demo options, e.g. --reject or --debug]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tarlo_cli
exec build/default/tools/cli/tarlo demo "$@"
