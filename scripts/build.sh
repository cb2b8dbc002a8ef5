#!/bin/bash
# Configures with the mingw-i686 preset (CMakePresets.json) and builds into
# build/ (or $KIV_BUILD). The compiler's output goes to build.log; it is
# shown when the build fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
mkdir -p "$bld"
echo "build: configuring and building in $bld"
if ! { (cd "$top" && cmake --preset mingw-i686 -B "$bld") &&
       cmake --build "$bld" -j"$(nproc)"; } >"$bld/build.log" 2>&1; then
    tail -n 80 "$bld/build.log"
    echo "build: FAILED (whole log in $bld/build.log)" >&2
    exit 1
fi
echo "build: done"
