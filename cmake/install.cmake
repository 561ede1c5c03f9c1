# What `cmake --install` puts under the prefix, for programs built outside this
# repository:
#   include/pelmor.h
#   lib/libpelmor.so*                  the library
#   lib/pelmor/                        the WebGPU runtime pm_create loads: the shim
#                                      libwgpu_native.so and libwebgpu_wrapper.so,
#                                      which the shim finds through its $ORIGIN
#   lib/cmake/pelmor/                  find_package(pelmor CONFIG): pelmor::pelmor
#                                      and pelmor_RUNTIME_DIR
#   lib/pkgconfig/pelmor.pc            pkg-config: the variable runtimedir
# The runtime has a folder of its own: pm_create is given that folder, and the
# generic names stay off the linker's and the loader's search path, where they
# could shadow or be shadowed by another WebGPU install. Every path is written
# relative to the file that names it, so the installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELMOR_INSTALL_RUNTIMEDIR ${CMAKE_INSTALL_LIBDIR}/pelmor)
set(PELMOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelmor)
set(PELMOR_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/include/pelmor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS pelmor EXPORT pelmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS wgpu_native LIBRARY DESTINATION ${PELMOR_INSTALL_RUNTIMEDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/libwebgpu_wrapper.so DESTINATION ${PELMOR_INSTALL_RUNTIMEDIR})

install(EXPORT pelmorTargets NAMESPACE pelmor:: DESTINATION ${PELMOR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/pelmorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/pelmorConfig.cmake
  INSTALL_DESTINATION ${PELMOR_INSTALL_CMAKEDIR}
  PATH_VARS PELMOR_INSTALL_RUNTIMEDIR)
# A 0.x minor release may change the interface (see the SONAME).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/pelmorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/pelmorConfig.cmake
              ${CMAKE_BINARY_DIR}/package/pelmorConfigVersion.cmake
  DESTINATION ${PELMOR_INSTALL_CMAKEDIR})

file(RELATIVE_PATH PELMOR_PC_PREFIX /prefix/${PELMOR_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" PELMOR_PC_PREFIX "${PELMOR_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/pelmor.pc.in ${CMAKE_BINARY_DIR}/package/pelmor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/pelmor.pc DESTINATION ${PELMOR_INSTALL_PKGCONFIGDIR})
