#!/bin/bash
# Configures and builds into build/ (or $KIV_BUILD).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
cmake -S "$top" -B "$bld" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$bld" -j"$(nproc)" -- --no-print-directory
