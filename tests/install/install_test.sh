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
         lib/pkgconfig/kivwinntlib.pc lib/pkgconfig/kivwinntlib-posix.pc lib/cmake/kivwinntlib/mingw-i686.cmake; do
    [ -f "$work/inst/$f" ] || fail "missing $f in the installed tree"
done
grep -q '^Libs: .*kivwinntlib' "$work/inst/lib/pkgconfig/kivwinntlib.pc" || fail "pkg-config file names no library"
grep -q '^Cflags: -I${includedir}' "$work/inst/lib/pkgconfig/kivwinntlib.pc" || fail "pkg-config file has no include path"
grep -q '^Cflags: -isystem ${includedir}/kiv -I${includedir}' "$work/inst/lib/pkgconfig/kivwinntlib-posix.pc" ||
    fail "the posix pkg-config file does not put include/kiv first as a system folder"

# A user's project as the README tells: the installed toolchain file, the
# install on CMAKE_PREFIX_PATH, find_package and the imported targets.
cmake -S "$src" -B "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$work/inst/lib/cmake/kivwinntlib/mingw-i686.cmake" \
      -DCMAKE_PREFIX_PATH="$work/inst" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build failed"; }
# The programs run from a folder of their own that holds only a copy of the
# installed bin\: no runtime DLL of the toolchain, no registry value naming
# the installation (the message texts come from the library beside the DLL).
mkdir -p "$work/run"
cp "$work/inst/bin/"* "$work/consumer/consumer.exe" "$work/consumer/unixprog.exe" "$work/run/"
cat >"$work/run.sh" <<EOS
wine reg delete 'HKLM\\SOFTWARE\\ZOLVANE\\Tervalith' /v KivPath /f >/dev/null 2>&1
wine "$work/run/consumer.exe"
wine "$work/run/unixprog.exe"
EOS
out=$(bash "$winerun" "$tpl" 120 "$work/run.sh" 2>&1)
echo "$out"
[[ "$out" == *"consumer: svrcheck -1, 9 Jan 1970"* ]] || fail "the consumer did not run against the installed DLL"
[[ "$out" == *"unixprog: msgget: EINVAL"* ]] || fail "the UNIX program did not run against the installed DLL"
[[ "$out" == *"kiv9903: The emulation library is not attached to a running emulation server."* ]] ||
    fail "without an installation in the registry the 9903 text did not come from the message library beside the DLL"
[[ "$out" != *"Error occured in message"* ]] || fail "a message fell back to the message layer's own record"
echo "install test: 3 passed, 0 failed"
