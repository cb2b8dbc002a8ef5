# Installation layout: both widths side by side in one prefix. The 32-bit
# build installs DIR\bin (the DLL, the programs and the message library,
# which the library finds as KivPath\bin\kivwinntmsg.dll, or beside itself)
# and DIR\lib (the MinGW import library, msvc\ the one Microsoft's linker
# reads, pkgconfig\); the 64-bit build installs the same into DIR\bin64 and
# DIR\lib64. Shared by both: DIR\include and the one CMake package in
# DIR\lib\cmake\kivwinntlib, with each width's targets and the MinGW
# toolchain files; the consumer's pointer width picks the targets. CPack
# zips one width, or both from a 64-bit build that knows its 32-bit peer.
include(CMakePackageConfigHelpers)

# kivwinntlib::posix: the library with include/kiv ahead of the system's
# folders, as a system folder (no -pedantic warning about the headers'
# #include_next), so that <sys/msg.h>, <signal.h>, <unistd.h> ... are the
# POSIX headers of kiv/. Installed only: the tree's own targets reach the
# folder by path.
add_library(kivwinntlib_posix INTERFACE)
set_target_properties(kivwinntlib_posix PROPERTIES EXPORT_NAME posix)
target_link_libraries(kivwinntlib_posix INTERFACE kivwinntlib)
target_include_directories(kivwinntlib_posix SYSTEM BEFORE INTERFACE $<INSTALL_INTERFACE:include/kiv>)
# A program built against the package runs with the installed bin\ alone:
# the GNU toolchain's own runtime (libgcc, libstdc++, winpthreads) is linked
# into it (-static) instead of being looked for as DLLs beside it. The
# package config adds that option for GNU-mode consumers only: an MSVC-mode
# consumer's compiler may be Clang too, and its linker takes no -static.

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KIV_WIDTH 64)
  set(KIV_INSTALL_BIN bin64)
  set(KIV_INSTALL_LIB lib64)
else()
  set(KIV_WIDTH 32)
  set(KIV_INSTALL_BIN bin)
  set(KIV_INSTALL_LIB lib)
endif()
set(KIV_PACKAGE_DIR lib/cmake/kivwinntlib)

install(TARGETS kivwinntlib kivwinntlib_posix EXPORT kivwinntlibTargets
        RUNTIME DESTINATION ${KIV_INSTALL_BIN}
        ARCHIVE DESTINATION ${KIV_INSTALL_LIB}
        INCLUDES DESTINATION include)
install(FILES ${KIV_MSVC_IMPLIB} DESTINATION ${KIV_INSTALL_LIB}/msvc)
install(FILES ${PROJECT_SOURCE_DIR}/include/kivwinntlib.h DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kiv DESTINATION include)
install(TARGETS kivwinntmsg kivemusrv kivemuctl RUNTIME DESTINATION ${KIV_INSTALL_BIN} LIBRARY DESTINATION ${KIV_INSTALL_BIN})

# Each width's targets in a file of its own, so that the second width's
# install leaves the first one's in place.
install(EXPORT kivwinntlibTargets NAMESPACE kivwinntlib:: DESTINATION ${KIV_PACKAGE_DIR}
        FILE kivwinntlibTargets${KIV_WIDTH}.cmake)
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake.in [=[
@PACKAGE_INIT@
# The version file accepted this package only where the consumer's width
# has its targets here.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  include("${CMAKE_CURRENT_LIST_DIR}/kivwinntlibTargets64.cmake")
else()
  include("${CMAKE_CURRENT_LIST_DIR}/kivwinntlibTargets32.cmake")
endif()
if(MSVC)
  # cl or clang-cl: the import library Microsoft's linker reads, in msvc/
  # beside the MinGW one, for every configuration the targets name.
  get_target_property(_kiv_configs kivwinntlib::kivwinntlib IMPORTED_CONFIGURATIONS)
  foreach(_kiv_config IN LISTS _kiv_configs)
    get_target_property(_kiv_implib kivwinntlib::kivwinntlib IMPORTED_IMPLIB_${_kiv_config})
    get_filename_component(_kiv_dir "${_kiv_implib}" DIRECTORY)
    set_property(TARGET kivwinntlib::kivwinntlib PROPERTY IMPORTED_IMPLIB_${_kiv_config} "${_kiv_dir}/msvc/kivwinntlib.lib")
  endforeach()
  unset(_kiv_configs)
  unset(_kiv_implib)
  unset(_kiv_dir)
else()
  set_property(TARGET kivwinntlib::kivwinntlib APPEND PROPERTY INTERFACE_LINK_OPTIONS
               "$<$<OR:$<LINK_LANG_AND_ID:C,GNU,Clang>,$<LINK_LANG_AND_ID:CXX,GNU,Clang>>:-static>")
endif()
check_required_components(kivwinntlib)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake
                              INSTALL_DESTINATION ${KIV_PACKAGE_DIR})
# The version check itself holds for both widths; the wrapper below makes
# the package unsuitable to a consumer whose width is not installed, so
# that find_package looks on (another prefix) and says why it passed this one.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kivwinntlibVersionNumber.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlibConfigVersion.cmake [=[
include("${CMAKE_CURRENT_LIST_DIR}/kivwinntlibVersionNumber.cmake")
if(CMAKE_SIZEOF_VOID_P STREQUAL "")
  set(PACKAGE_VERSION "${PACKAGE_VERSION} (the project enables no C or C++: no pointer width to pick by)")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
else()
  math(EXPR _kiv_bits "${CMAKE_SIZEOF_VOID_P} * 8")
  if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/kivwinntlibTargets${_kiv_bits}.cmake")
    set(PACKAGE_VERSION "${PACKAGE_VERSION} (no ${_kiv_bits}-bit build installed)")
    set(PACKAGE_VERSION_UNSUITABLE TRUE)
  endif()
  unset(_kiv_bits)
endif()
]=])
install(FILES ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake ${CMAKE_BINARY_DIR}/kivwinntlibConfigVersion.cmake
              ${CMAKE_BINARY_DIR}/kivwinntlibVersionNumber.cmake
        DESTINATION ${KIV_PACKAGE_DIR})
# The toolchain files a user's project names with -DCMAKE_TOOLCHAIN_FILE.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake ${PROJECT_SOURCE_DIR}/cmake/mingw-x86_64.cmake
        DESTINATION ${KIV_PACKAGE_DIR})

# pkg-config, per width: DIR\lib\pkgconfig or DIR\lib64\pkgconfig.
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlib.pc.in [=[
prefix=${pcfiledir}/../..
includedir=${prefix}/include
libdir=${prefix}/@KIV_INSTALL_LIB@

Name: kivwinntlib
Description: System V IPC, signals and POSIX services for @KIV_WIDTH@-bit Windows
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -l:kivwinntlib.lib
]=])
configure_file(${CMAKE_BINARY_DIR}/kivwinntlib.pc.in ${CMAKE_BINARY_DIR}/kivwinntlib.pc @ONLY)
# The POSIX variant: include/kiv first, as a system folder.
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc.in [=[
prefix=${pcfiledir}/../..
includedir=${prefix}/include
libdir=${prefix}/@KIV_INSTALL_LIB@

Name: kivwinntlib-posix
Description: kivwinntlib behind the UNIX headers (sys/msg.h, signal.h, unistd.h ...)
Version: @PROJECT_VERSION@
Cflags: -isystem ${includedir}/kiv -I${includedir}
Libs: -L${libdir} -l:kivwinntlib.lib -static
]=])
configure_file(${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc.in ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kivwinntlib.pc ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc DESTINATION ${KIV_INSTALL_LIB}/pkgconfig)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kivwinntlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A 64-bit build whose 32-bit peer is known (KIV_PEER_BUILD) zips both
# installs into one tree.
if(KIV_PEER_BUILD)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${KIV_PEER_BUILD};kivwinntlib;ALL;/;${CMAKE_BINARY_DIR};kivwinntlib;ALL;/")
  set(CPACK_PACKAGE_FILE_NAME kivwinntlib-${PROJECT_VERSION}-win32-win64)
elseif(KIV_WIDTH EQUAL 64)
  set(CPACK_PACKAGE_FILE_NAME kivwinntlib-${PROJECT_VERSION}-win64)
else()
  set(CPACK_PACKAGE_FILE_NAME kivwinntlib-${PROJECT_VERSION}-win32)
endif()
include(CPack)
