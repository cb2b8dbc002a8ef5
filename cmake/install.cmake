# Installation layout: DIR\bin (the DLL, the programs and the message library,
# which the library finds as KivPath\bin\kivwinntmsg.dll), DIR\include,
# DIR\lib (import library, CMake package, pkg-config file). CPack zips it.
include(CMakePackageConfigHelpers)

install(TARGETS kivwinntlib EXPORT kivwinntlibTargets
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
install(FILES ${CMAKE_BINARY_DIR}/kivwinntlib.pc DESTINATION lib/pkgconfig)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kivwinntlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kivwinntlib-${PROJECT_VERSION}-win32)
include(CPack)
