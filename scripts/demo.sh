#!/bin/bash
# Installs what is missing, builds, and runs the main job under Wine in a
# fresh prefix: the emulation server and demo programs that use it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
bash "$top/tests/harness/make-template.sh" "$bld/wine-template" "$bld/out"
exec bash "$top/tests/harness/winerun.sh" "$bld/wine-template" 600 "$top/scripts/demo-job.sh" "$bld/out"
