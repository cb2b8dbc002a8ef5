#!/bin/bash
# Installs what is missing, builds both widths, and runs the main job under
# Wine in a fresh 64-bit prefix: the 64-bit emulation server, as a 64-bit
# Windows machine runs it, and the demo programs, 64-bit ones and a 32-bit
# one, that use it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bld64=${KIV_BUILD64:-$top/build64}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
KIV_WINEARCH=win64 bash "$top/tests/harness/make-template.sh" "$bld64/wine-template" "$bld64/out"
exec bash "$top/tests/harness/winerun.sh" "$bld64/wine-template" 600 "$top/scripts/demo-job.sh" "$bld64/out" "$bld/out"
