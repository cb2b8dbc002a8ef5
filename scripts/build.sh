#!/bin/bash
# Configures with the mingw-i686 preset (CMakePresets.json) and builds into
# build/ (or $KIV_BUILD). The compiler's output goes to build.log; it is
# shown when the build fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${KIV_BUILD:-$top/build}
bld64=${KIV_BUILD64:-$top/build64}
# Both widths: the 32-bit build first, as the 64-bit build's mixed-width
# test runs the 32-bit build's programs beside its own.
build() { # preset folder [cmake options]
    local preset=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    echo "build: configuring and building $preset in $dir"
    if ! { (cd "$top" && cmake --preset "$preset" -B "$dir" "$@") &&
           cmake --build "$dir" -j"$(nproc)"; } >"$dir/build.log" 2>&1; then
        tail -n 80 "$dir/build.log"
        echo "build: FAILED (whole log in $dir/build.log)" >&2
        exit 1
    fi
}
build mingw-i686 "$bld"
build mingw-x86_64 "$bld64" -DKIV_PEER_OUT="$bld/out"
echo "build: done"
