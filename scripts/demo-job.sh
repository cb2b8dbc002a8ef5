#!/bin/bash
# The main job, run inside a Wine prefix of its own (winerun.sh sets
# WINEPREFIX): start the emulation server, run the demo programs against it,
# stop the server. Usage: demo-job.sh OUTDIR [PEER_OUTDIR]
# With PEER_OUTDIR (the other width's build), the demo's middle worker runs
# from that build: one server, programs of both widths.
set -uo pipefail
out=$1 peer=${2:-}
log=$(mktemp)
echo "== starting the emulation server: kivemusrv"
wine "$out/kivemusrv.exe" >"$log" 2>&1 &
srv=$!
for _ in $(seq 100); do
    grep -q "kivemusrv started" "$log" && break
    grep -q "cannot start" "$log" && break
    sleep 0.2
done
sed 's/^/   server| /' "$log"
if ! grep -q "kivemusrv started" "$log"; then
    echo "== the server did not start"
    exit 1
fi
ctl() {
    [ -f "$out/kivemuctl.exe" ] || return 0
    echo
    echo "== kivemuctl $*"
    wine "$out/kivemuctl.exe" "$@" 2>&1 | sed 's/^/   /'
}
ctl status
ctl ipcs
echo
echo "== the demo: kivdemo (a dispatcher, three workers, a queue, a semaphore, shared memory, a signal)"
if [ -n "$peer" ]; then
    echo "   (worker 1 from the other width's build: $peer/kivdemo.exe)"
    wine "$out/kivdemo.exe" --peer "$(winepath -w "$peer/kivdemo.exe")" | sed 's/^/   /'
else
    wine "$out/kivdemo.exe" | sed 's/^/   /'
fi
rc=${PIPESTATUS[0]}
ctl ipcs
ctl check
echo
echo "== stopping the server: kivemusrv --stop"
wine "$out/kivemusrv.exe" --stop
wait $srv
sed 's/^/   server| /' "$log" | tail -n +2
rm -f "$log"
exit $rc
