#!/bin/bash
# install_test.sh BUILD CONSUMER_SRC TOOLCHAIN WINERUN TEMPLATE
set -uo pipefail
bld=$1 src=$2 tc=$3 winerun=$4 tpl=$5
work=$(mktemp -d "$bld/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*"; exit 1; }

cmake --install "$bld" --prefix "$work/inst" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install failed"; }
for f in bin/kivwinntlib.dll bin/kivemusrv.exe bin/kivemuctl.exe bin/kivwinntmsg.dll include/kivwinntlib.h \
         include/kiv/sys/msg.h lib/kivwinntlib.lib lib/cmake/kivwinntlib/kivwinntlibConfig.cmake \
         lib/pkgconfig/kivwinntlib.pc; do
    [ -f "$work/inst/$f" ] || fail "missing $f in the installed tree"
done
grep -q '^Libs: .*kivwinntlib' "$work/inst/lib/pkgconfig/kivwinntlib.pc" || fail "pkg-config file names no library"
grep -q '^Cflags: -I${includedir}' "$work/inst/lib/pkgconfig/kivwinntlib.pc" || fail "pkg-config file has no include path"

# A user's project: find_package and the imported target, nothing else.
cmake -S "$src" -B "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_PREFIX_PATH="$work/inst" \
      -DCMAKE_FIND_ROOT_PATH="$work/inst" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build failed"; }
cp "$work/consumer/consumer.exe" "$work/inst/bin/"
out=$(bash "$winerun" "$tpl" 120 "$work/inst/bin/consumer.exe" 2>&1)
echo "$out"
[[ "$out" == *"consumer: svrcheck -1, 9 Jan 1970"* ]] || fail "the consumer did not run against the installed DLL"
echo "install test: 1 passed, 0 failed"
