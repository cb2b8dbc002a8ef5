#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
bld64=${KIV_BUILD64:-$top/build64}
# Every test program runs in a Wine prefix of its own, so they run in parallel.
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# The 32-bit suite, then the 64-bit one with the mixed-width test; both
# run, and the script fails when either does.
rc=0
for dir in "$bld" "$bld64"; do
    echo "test: $dir"
    (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900) || rc=1
done
exit $rc
