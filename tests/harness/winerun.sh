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
    rm -rf "$pfx"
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
case "$1" in
*.sh) timeout -k 10 "$limit" bash "$@" ;;
*) timeout -k 10 "$limit" wine "$@" ;;
esac
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "winerun: $1 did not finish within $limit s and was killed" >&2
fi
exit $rc
