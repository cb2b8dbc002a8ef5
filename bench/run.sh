#!/bin/bash
# Builds and runs the benchmark suite under Wine, each pass in a prefix of its own.
#   bench/run.sh [--width 32|64] [kivbench args...]     e.g. --rounds 5000 --repeats 7
# --width 64 runs the 64-bit build (build64/, or $KIV_BUILD64) in a 64-bit
# prefix; the default is the 32-bit build (build/, or $KIV_BUILD).
# First the counting pass: every row once with KIV_COUNT_ROUNDS rounds (200
# unless set) under WINEDEBUG=+server, the server trace turned by count.py
# into kivbench-counts.txt beside kivbench.exe; then the timed pass, which
# prints those counts beside its times (KIV_BENCH_COUNT=0 skips the counting
# pass and prints the counts of an earlier one, if any).
# The server kivbench starts gets room for the 16 concurrent pairs' 32 queues
# (the default "msgmni" is 32); a --server given here replaces those settings.
#   KIV_BENCH_SYSV=full bench/run.sh --only ping-pong   the same rows, server in full mode
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
width=32
if [ "${1:-}" = --width ]; then
    width=${2:-}
    shift 2 || true
fi
case $width in
32) bld=${KIV_BUILD:-$top/build} arch=win32 ;;
64) bld=${KIV_BUILD64:-$top/build64} arch=win64 ;;
*) echo "run.sh: --width takes 32 or 64" >&2; exit 2 ;;
esac
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
KIV_WINEARCH=$arch bash "$top/tests/harness/make-template.sh" "$bld/wine-template" "$bld/out"
# KIV_BENCH_SYSV=full runs that server in full System V mode (what full costs).
server=(--server "--set msgmni=160 --set semmni=160 --set shmmni=160 --set mutexmax=1024${KIV_BENCH_SYSV:+ --set sysv=$KIV_BENCH_SYSV}")
if [ "${KIV_BENCH_COUNT:-1}" != 0 ]; then
    trace=$bld/kivbench-trace.log
    job=$(mktemp "$bld/count.XXXXXX.sh")
    trap 'rm -f "$job"' EXIT
    cat >"$job" <<JOB
KIVBENCH_COUNT=1 WINEDEBUG=+server wine "$bld/out/kivbench.exe" "\$@" 2>"$trace"
JOB
    echo "run.sh: counting pass (server trace in $trace)"
    rm -f "$bld/out/kivbench-counts.txt"
    bash "$top/tests/harness/winerun.sh" "$bld/wine-template" 1800 "$job" "${server[@]}" "$@" \
        --rounds "${KIV_COUNT_ROUNDS:-200}" >"$bld/kivbench-count-run.txt"
    python3 "$top/bench/count.py" "$trace" "$bld/out/kivbench-counts.txt" >/dev/null
fi
exec bash "$top/tests/harness/winerun.sh" "$bld/wine-template" 3600 "$bld/out/kivbench.exe" "${server[@]}" "$@"
