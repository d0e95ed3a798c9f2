# The shared library and the two ways of finding it from outside: the CMake package
# (find_package(tarvik) gives tarvik::tarvik) and the pkg-config file tarvik.pc.
if(NOT TARGET tarvik)
  return()
endif()

# Inside this build the library answers to the same name as in an installed package,
# so that code written against the package also builds in the tree.
if(NOT TARGET tarvik::tarvik)
  add_library(tarvik::tarvik ALIAS tarvik)
endif()
set_target_properties(tarvik PROPERTIES EXPORT_NAME tarvik)

install(TARGETS tarvik EXPORT tarvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT library
    NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)

install(EXPORT tarvikTargets
  NAMESPACE tarvik::
  FILE tarvikTargets.cmake
  DESTINATION ${TARVIK_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tarvikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake
  INSTALL_DESTINATION ${TARVIK_INSTALL_CMAKEDIR})
# A new major version changes the SONAME, so only the same major version is compatible.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
  DESTINATION ${TARVIK_INSTALL_CMAKEDIR}
  COMPONENT development)

# The pkg-config file names its prefix, and `cmake --install --prefix` chooses the prefix
# only at install time, so the file is written then, by a script that sees the final one.
configure_file(${CMAKE_CURRENT_LIST_DIR}/write-pkg-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/write-pkg-config.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/write-pkg-config.cmake COMPONENT development)
