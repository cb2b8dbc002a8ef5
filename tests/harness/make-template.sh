#!/bin/bash
# Makes the Wine prefix that every test run copies, with the registry value
# that points the message layer at this build's folder. KIV_WINEARCH picks
# the prefix: win32 (the default) for a 32-bit build, win64 for a 64-bit one,
# where 32-bit programs run under WOW64 as well; there the value is written
# in both registry views, so that clients of both widths find it. Made once
# per build folder; a finished template carries a .done mark.
set -euo pipefail
tpl=$1 outdir=$2
[ -f "$tpl/.done" ] && exit 0
rm -rf "$tpl"
arch=${KIV_WINEARCH:-win32}
export WINEPREFIX=$tpl WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=d;mshtml=d'
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
winpath=$(winepath -w "$outdir" 2>/dev/null)
key='HKLM\SOFTWARE\ZOLVANE\Tervalith'
if [ "$arch" = win64 ]; then
    for view in 32 64; do
        wine reg add "$key" /v KivPath /t REG_SZ /d "$winpath" /f /reg:$view >/dev/null 2>&1
    done
else
    wine reg add "$key" /v KivPath /t REG_SZ /d "$winpath" /f >/dev/null 2>&1
fi
wineserver -w
touch "$tpl/.done"
