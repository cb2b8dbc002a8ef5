#!/bin/bash
# winerun.sh TEMPLATE TIMEOUT_SECONDS PROGRAM|SCRIPT.sh [ARGS...]
# Runs one Windows program under Wine in a prefix of its own, copied from the
# template with hard links (the registry files, which Wine rewrites, as real
# copies), so that runs in parallel share no object namespace and no registry.
# The run is bounded; its wineserver is stopped and the prefix removed on every
# exit, also when the program fails or hangs.
set -uo pipefail
tpl=$(realpath "$1") limit=$2; shift 2
root=${KIV_PREFIX_ROOT:-$(dirname "$tpl")/prefixes}
mkdir -p "$root"
pfx=$(mktemp -d "$root/p.XXXXXX")
cleanup() {
    WINEPREFIX=$pfx wineserver -k >/dev/null 2>&1
    rm -rf "$pfx" "$pfx.stdout"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -al "$tpl/." "$pfx/"
for f in "$tpl"/*.reg "$tpl"/.update-timestamp; do
    [ -e "$f" ] && cp --remove-destination "$f" "$pfx/$(basename "$f")"
done
# The copy keeps the template's architecture: a 64-bit prefix has syswow64.
arch=win32
[ -d "$tpl/drive_c/windows/syswow64" ] && arch=win64
export WINEPREFIX=$pfx WINEARCH=$arch WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES='mscoree=d;mshtml=d'
# A shell script runs with the prefix set up, for jobs of several programs
# (the demo: server, clients, admin tool); anything else runs under wine.
#
# Wine now and then fails to load the program itself on a busy machine and
# hands it to its start.exe instead, which says "Application could not be
# started" and ends: nothing of the program ran. That start (ours, not the
# program's) is made again, twice at most; the program's output is copied
# to a file as it streams, only to tell that case apart.
seen=$pfx.stdout
for try in 1 2 3; do
    case "$1" in
    *.sh) timeout -k 10 "$limit" bash "$@" ;;
    *) timeout -k 10 "$limit" wine "$@" > >(tee "$seen") ;;
    esac
    rc=$?
    case "$1" in *.sh) break ;; esac
    [ $rc -ne 0 ] || break
    # tee may not have written the last line yet: look for up to a second.
    for _ in 1 2 3 4 5; do
        grep -q "^Application could not be started" "$seen" 2>/dev/null && break
        sleep 0.2
    done
    grep -q "^Application could not be started" "$seen" 2>/dev/null || break
    [ $(wc -c <"$seen") -lt 400 ] || break
    [ $try -lt 3 ] || break
    echo "winerun: Wine could not start $1 (try $try), starting it again" >&2
    sleep $try
done
rm -f "$seen"
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "winerun: $1 did not finish within $limit s and was killed" >&2
fi
exit $rc
