#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
cd "$bld"
# Every test program runs in a Wine prefix of its own, so they run in parallel.
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
ctest -j"$jobs" --output-on-failure --timeout 900
