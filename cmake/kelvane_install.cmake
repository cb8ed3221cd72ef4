# Installs libkelvane as the CMake package kelvane::kelvane and as the
# pkg-config module "kelvane".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kelvane kelvane_archive EXPORT kelvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kelvane/kelvane.h include/kelvane/ioctl.h include/kelvane/host.h
  include/kelvane/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvane)
install(EXPORT kelvaneTargets NAMESPACE kelvane::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvane)
configure_package_config_file(cmake/kelvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelvaneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvaneConfig.cmake
  ${PROJECT_BINARY_DIR}/kelvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvane)
# The .pc file finds its prefix relative to itself, so a package installed
# with `cmake --install --prefix ...` anywhere still points at itself.
file(RELATIVE_PATH KELVANE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELVANE_PC_TO_PREFIX "${KELVANE_PC_TO_PREFIX}")
configure_file(cmake/kelvane.pc.in ${PROJECT_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
