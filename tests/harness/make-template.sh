#!/bin/bash
# Makes the Wine prefix that every test run copies: 32-bit, with the registry
# value that points the message layer at this build's folder. Made once per
# build folder; a finished template carries a .done mark.
set -euo pipefail
tpl=$1 outdir=$2
[ -f "$tpl/.done" ] && exit 0
rm -rf "$tpl"
export WINEPREFIX=$tpl WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=d;mshtml=d'
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
winpath=$(winepath -w "$outdir" 2>/dev/null)
wine reg add 'HKLM\SOFTWARE\ZOLVANE\Tervalith' /v KivPath /t REG_SZ /d "$winpath" /f >/dev/null 2>&1
wineserver -w
touch "$tpl/.done"
