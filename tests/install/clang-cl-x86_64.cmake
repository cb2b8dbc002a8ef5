# A Microsoft toolchain's user as the install test plays one without the
# Windows SDK: clang-cl in MSVC mode for 64-bit Windows, lld-link, the
# MinGW-w64 headers in place of the SDK's, and no C runtime (programs name
# their own entry point; the test passes KERNEL32's import library).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 REQUIRED)
set(CMAKE_C_FLAGS_INIT "/GS- /Zl -imsvc /usr/share/mingw-w64/include")
# No C runtime to link the compiler checks' programs against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
