# What `cmake --install` lays out besides the targets: the public headers, the CMake package
# (find_package(QORN) -> QORN::QORN) and the pkg-config module "qorn".
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qorn DESTINATION include FILES_MATCHING PATTERN "*.h")

set(_pkg ${CMAKE_BINARY_DIR}/package)
configure_file(${PROJECT_SOURCE_DIR}/cmake/QORNConfig.cmake.in ${_pkg}/QORNConfig.cmake @ONLY)
write_basic_package_version_file(${_pkg}/QORNConfigVersion.cmake VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${_pkg}/QORNConfig.cmake ${_pkg}/QORNConfigVersion.cmake DESTINATION lib/cmake/QORN)

# The prefix is the one given at install time (cmake --install --prefix DIR), not at configure.
install(CODE "
  set(QORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QORN_PC_LIBDIR \"${QORN_INSTALL_DIR}\")
  set(QORN_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/qorn.pc.in\" \"${_pkg}/qorn.pc\" @ONLY)
")
install(FILES ${_pkg}/qorn.pc DESTINATION lib/pkgconfig)

# Examples a user starts from: the C program and its CMake project, a CDB description that
# serves every simulator, and (with the simulators) a qornvci.ini for the network driver.
install(FILES ${PROJECT_SOURCE_DIR}/examples/qorn_signal.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/tools/cdb_writer/slaves.json DESTINATION share/qorn/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/qornvci.ini DESTINATION share/qorn/examples COMPONENT simulators)
