#!/bin/bash
# Installs what is missing, builds, and runs the main job under Wine in a
# fresh prefix: the library loaded into a sample program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
bash "$top/tests/harness/make-template.sh" "$bld/wine-template" "$bld/out"
exec bash "$top/tests/harness/winerun.sh" "$bld/wine-template" 300 "$bld/out/kivdemo.exe"
