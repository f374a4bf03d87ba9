#!/usr/bin/env bash
# Fails when a C or C++ source under version control differs from what clang-format makes of it
# with the repository's .clang-format. Fix with:
#   git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "check-format: every source is formatted"
