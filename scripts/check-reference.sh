#!/usr/bin/env bash
# Builds the API reference with Doxygen and fails on any warning: an undocumented or
# mis-documented public declaration. The reference is left in build/reference/html.
# Usage: scripts/check-reference.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
output="${1:-build/reference}"
mkdir -p "$output"
output="$(cd "$output" && pwd)"
version="$(sed -n 's/^project(tarlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
sed -e "s|@PROJECT_VERSION@|$version|g" -e "s|@PROJECT_SOURCE_DIR@|$PWD|g" \
  -e "s|@TARLO_REFERENCE_OUTPUT@|$output|g" -e "s|@TARLO_REFERENCE_WARN_AS_ERROR@|FAIL_ON_WARNINGS|g" \
  doc/Doxyfile.in >"$output/Doxyfile"
rm -f "$output/warnings.log"
if ! doxygen "$output/Doxyfile"; then
  cat "$output/warnings.log" >&2
  echo "check-reference: $(grep -c -E '(warning|error):' "$output/warnings.log") warning(s)" >&2
  exit 1
fi
if [ -s "$output/warnings.log" ]; then
  cat "$output/warnings.log" >&2
  exit 1
fi
echo "check-reference: no warning; the reference is $output/html/index.html"
