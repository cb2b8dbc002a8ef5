# Installation layout: DIR\bin (the DLL, the programs and the message library,
# which the library finds as KivPath\bin\kivwinntmsg.dll, or beside itself),
# DIR\include, DIR\lib (import library, CMake package with the MinGW toolchain
# files beside it, pkg-config files). CPack zips it.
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
# into it instead of being looked for as DLLs beside it.
set_property(TARGET kivwinntlib APPEND PROPERTY INTERFACE_LINK_OPTIONS
             "$<INSTALL_INTERFACE:$<$<OR:$<LINK_LANG_AND_ID:C,GNU,Clang>,$<LINK_LANG_AND_ID:CXX,GNU,Clang>>:-static>>")

install(TARGETS kivwinntlib kivwinntlib_posix EXPORT kivwinntlibTargets
        RUNTIME DESTINATION bin
        ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/include/kivwinntlib.h DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kiv DESTINATION include)
install(TARGETS kivwinntmsg kivemusrv kivemuctl RUNTIME DESTINATION bin LIBRARY DESTINATION bin)

install(EXPORT kivwinntlibTargets NAMESPACE kivwinntlib:: DESTINATION lib/cmake/kivwinntlib)
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake.in [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/kivwinntlibTargets.cmake")
check_required_components(kivwinntlib)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake
                              INSTALL_DESTINATION lib/cmake/kivwinntlib)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kivwinntlibConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kivwinntlibConfig.cmake ${CMAKE_BINARY_DIR}/kivwinntlibConfigVersion.cmake
        DESTINATION lib/cmake/kivwinntlib)
# The toolchain files a user's project names with -DCMAKE_TOOLCHAIN_FILE.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake ${PROJECT_SOURCE_DIR}/cmake/mingw-x86_64.cmake
        DESTINATION lib/cmake/kivwinntlib)

file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlib.pc.in [=[
prefix=${pcfiledir}/../..
includedir=${prefix}/include
libdir=${prefix}/lib

Name: kivwinntlib
Description: System V IPC, signals and POSIX services for 32-bit Windows
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -l:kivwinntlib.lib
]=])
configure_file(${CMAKE_BINARY_DIR}/kivwinntlib.pc.in ${CMAKE_BINARY_DIR}/kivwinntlib.pc @ONLY)
# The POSIX variant: include/kiv first, as a system folder.
file(WRITE ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc.in [=[
prefix=${pcfiledir}/../..
includedir=${prefix}/include
libdir=${prefix}/lib

Name: kivwinntlib-posix
Description: kivwinntlib behind the UNIX headers (sys/msg.h, signal.h, unistd.h ...)
Version: @PROJECT_VERSION@
Cflags: -isystem ${includedir}/kiv -I${includedir}
Libs: -L${libdir} -l:kivwinntlib.lib -static
]=])
configure_file(${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc.in ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kivwinntlib.pc ${CMAKE_BINARY_DIR}/kivwinntlib-posix.pc DESTINATION lib/pkgconfig)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kivwinntlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kivwinntlib-${PROJECT_VERSION}-win32)
include(CPack)
