#!/bin/bash
# Builds and runs the benchmark suite under Wine in a prefix of its own.
#   bench/run.sh [kivbench args...]     e.g. --rounds 5000 --repeats 7
# The server kivbench starts gets room for the 16 concurrent pairs' 32 queues
# (the default "msgmni" is 32); a --server given here replaces those settings.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
bash "$top/tests/harness/make-template.sh" "$bld/wine-template" "$bld/out"
exec bash "$top/tests/harness/winerun.sh" "$bld/wine-template" 1800 "$bld/out/kivbench.exe" \
    --server "--set msgmni=128 --set mutexmax=512" "$@"
