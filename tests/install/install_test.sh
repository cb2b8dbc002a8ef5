#!/bin/bash
# install_test.sh WORKROOT WINERUN TEMPLATE SRC WIDTH:BUILD [WIDTH:BUILD] [--package CPACK_CONFIG]
# Installs each build (WIDTH 32 or 64) into one tree, checks the layout, the
# CMake package and the pkg-config files, builds a user's project (SRC/consumer)
# against the tree through find_package for each installed width with the
# installed MinGW toolchain file, and for the 64-bit width also in MSVC mode
# (clang-cl, lld-link), and runs the programs under Wine. A width not
# installed must be refused by find_package. --package: the CPack ZIP of that
# configuration must carry every given width.
set -uo pipefail
root=$1 winerun=$2 tpl=$3 src=$4
shift 4
builds=() package=
while [ $# -gt 0 ]; do
    case $1 in
    --package) package=$2; shift 2 ;;
    *) builds+=("$1"); shift ;;
    esac
done
work=$(mktemp -d "$root/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*"; exit 1; }
inst=$work/inst
bindir() { [ "$1" = 64 ] && echo bin64 || echo bin; }
libdir() { [ "$1" = 64 ] && echo lib64 || echo lib; }
toolchain() { [ "$1" = 64 ] && echo mingw-x86_64.cmake || echo mingw-i686.cmake; }
machine() { [ "$1" = 64 ] && echo x86-64 || echo 80386; }

widths=()
for b in "${builds[@]}"; do
    w=${b%%:*} dir=${b#*:}
    widths+=("$w")
    cmake --install "$dir" --prefix "$inst" >"$work/install$w.log" 2>&1 ||
        { cat "$work/install$w.log"; fail "cmake --install of the $w-bit build failed"; }
done
for f in include/kivwinntlib.h include/kiv/sys/msg.h lib/cmake/kivwinntlib/kivwinntlibConfig.cmake \
         lib/cmake/kivwinntlib/kivwinntlibConfigVersion.cmake lib/cmake/kivwinntlib/mingw-i686.cmake \
         lib/cmake/kivwinntlib/mingw-x86_64.cmake; do
    [ -f "$inst/$f" ] || fail "missing $f in the installed tree"
done
for w in "${widths[@]}"; do
    bin=$(bindir "$w") lib=$(libdir "$w")
    for f in $bin/kivwinntlib.dll $bin/kivemusrv.exe $bin/kivemuctl.exe $bin/kivwinntmsg.dll $lib/kivwinntlib.lib \
             $lib/msvc/kivwinntlib.lib $lib/pkgconfig/kivwinntlib.pc $lib/pkgconfig/kivwinntlib-posix.pc \
             lib/cmake/kivwinntlib/kivwinntlibTargets$w.cmake; do
        [ -f "$inst/$f" ] || fail "missing $f in the installed tree"
    done
    for f in kivwinntlib.dll kivemusrv.exe kivemuctl.exe; do
        file "$inst/$bin/$f" | grep -q "$(machine "$w")" || fail "$bin/$f is not a $w-bit program: $(file "$inst/$bin/$f")"
    done
    pc=$inst/$lib/pkgconfig
    grep -q "^libdir=\${prefix}/$lib\$" "$pc/kivwinntlib.pc" || fail "$lib/pkgconfig/kivwinntlib.pc names another library folder"
    grep -q '^Libs: .*kivwinntlib' "$pc/kivwinntlib.pc" || fail "pkg-config file names no library"
    grep -q '^Cflags: -I${includedir}' "$pc/kivwinntlib.pc" || fail "pkg-config file has no include path"
    grep -q '^Cflags: -isystem ${includedir}/kiv -I${includedir}' "$pc/kivwinntlib-posix.pc" ||
        fail "the posix pkg-config file does not put include/kiv first as a system folder"
done

# configure_consumer NAME TOOLCHAIN [cmake options]: a user's project as the
# README tells, the install on CMAKE_PREFIX_PATH, find_package and the
# imported targets.
configure_consumer() {
    local name=$1 tc=$2
    shift 2
    cmake -S "$src/consumer" -B "$work/$name" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_PREFIX_PATH="$inst" \
          -DCMAKE_BUILD_TYPE=Release "$@" >"$work/$name.log" 2>&1
}
# picked NAME DLL IMPLIB: the package gave the consumer these files.
picked() {
    grep -qx "dll $inst/$2" "$work/$1/picked.txt" && grep -qx "implib $inst/$3" "$work/$1/picked.txt" ||
        fail "$1: the package picked $(tr '\n' ' ' <"$work/$1/picked.txt") instead of $2 and $3"
}
# Each run folder holds only a copy of its width's installed bin folder and
# the programs: no runtime DLL of the toolchain, no registry value naming the
# installation (the message texts come from the library beside the DLL).
job=$work/run.sh
for view in 32 64; do
    echo "wine reg delete 'HKLM\\SOFTWARE\\ZOLVANE\\Tervalith' /v KivPath /f /reg:$view >/dev/null 2>&1"
done >"$job"
for w in 32 64; do
    bin=$(bindir "$w") lib=$(libdir "$w")
    if [[ " ${widths[*]} " != *" $w "* ]]; then
        configure_consumer c$w "$inst/lib/cmake/kivwinntlib/$(toolchain "$w")" &&
            fail "a $w-bit consumer found the package, which has no $w-bit build"
        grep -q "no $w-bit build installed" "$work/c$w.log" ||
            { cat "$work/c$w.log"; fail "find_package did not say that no $w-bit build is installed"; }
        continue
    fi
    { configure_consumer c$w "$inst/lib/cmake/kivwinntlib/$(toolchain "$w")" &&
      cmake --build "$work/c$w" >>"$work/c$w.log" 2>&1; } || { cat "$work/c$w.log"; fail "$w-bit consumer build failed"; }
    picked c$w "$bin/kivwinntlib.dll" "$lib/kivwinntlib.lib"
    mkdir -p "$work/run$w"
    cp "$inst/$bin/"* "$work/c$w/consumer.exe" "$work/c$w/unixprog.exe" "$work/run$w/"
    cat >>"$job" <<EOS
wine "$work/run$w/consumer.exe" 2>&1 | sed 's/^/[$w] /'
wine "$work/run$w/unixprog.exe" 2>&1 | sed 's/^/[$w] /'
EOS
done
if [[ " ${widths[*]} " == *" 64 "* ]]; then
    # A Microsoft toolchain's project: the package must hand it the import
    # library Microsoft's linker reads, and no GNU option.
    { configure_consumer msvc "$src/clang-cl-x86_64.cmake" -DCMAKE_C_STANDARD_LIBRARIES= \
          -DKIV_KERNEL32=/usr/x86_64-w64-mingw32/lib/libkernel32.a &&
      cmake --build "$work/msvc" >>"$work/msvc.log" 2>&1; } || { cat "$work/msvc.log"; fail "MSVC-mode consumer build failed"; }
    picked msvc bin64/kivwinntlib.dll lib64/msvc/kivwinntlib.lib
    mkdir -p "$work/runmsvc"
    cp "$inst/bin64/"* "$work/msvc/msvcprog.exe" "$work/runmsvc/"
    echo "wine \"$work/runmsvc/msvcprog.exe\"; echo \"[msvc] exit \$?\"" >>"$job"
fi
out=$(bash "$winerun" "$tpl" 180 "$job" 2>&1)
echo "$out"
for w in "${widths[@]}"; do
    [[ "$out" == *"[$w] consumer: svrcheck -1, 9 Jan 1970"* ]] || fail "the $w-bit consumer did not run against the installed DLL"
    [[ "$out" == *"[$w] unixprog: msgget: EINVAL"* ]] || fail "the $w-bit UNIX program did not run against the installed DLL"
    grep -q "^\[$w\] .*kiv9903: The emulation library is not attached to a running emulation server\." <<<"$out" ||
        fail "without an installation in the registry the $w-bit 9903 text did not come from the message library beside the DLL"
done
[[ "$out" != *"Error occured in message"* ]] || fail "a message fell back to the message layer's own record"
if [[ " ${widths[*]} " == *" 64 "* ]]; then
    [[ "$out" == *"[msvc] exit 42"* ]] || fail "the MSVC-mode consumer did not run against the installed DLL"
fi

if [ -n "$package" ]; then
    (cd "$work" && cpack --config "$package" -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
    zip=$(ls "$work"/pkg/*.zip 2>/dev/null | head -1)
    [ -n "$zip" ] || { cat "$work/cpack.log"; fail "cpack made no ZIP"; }
    listing=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")
    for w in "${widths[@]}"; do
        for f in "$(bindir "$w")/kivwinntlib.dll" "$(bindir "$w")/kivemusrv.exe" "$(libdir "$w")/kivwinntlib.lib" \
                 "$(libdir "$w")/msvc/kivwinntlib.lib" "lib/cmake/kivwinntlib/kivwinntlibTargets$w.cmake"; do
            grep -q "/$f\$" <<<"$listing" || fail "the ZIP $(basename "$zip") carries no $f"
        done
    done
fi
echo "install test: passed for the widths ${widths[*]}"
