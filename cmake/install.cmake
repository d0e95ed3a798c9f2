# Install rules for everything the build makes, and the files that let other projects
# find the library. The top-level CMakeLists.txt includes this file once every target
# exists.
#
# Components, for `cmake --install BUILD --component NAME`: library (the shared object
# with its SONAME link), development (header, linker name, CMake package, pkg-config
# file, section 3 pages), client, server and python.
include(CMakePackageConfigHelpers)

set(TARVIK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarvik" CACHE STRING
  "Where the CMake package files go, relative to the install prefix")
# Debian's Python reads this directory under /usr; under another prefix it has to be set
# to a directory that the interpreter reads (see packaging/README.md).
set(TARVIK_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
  "Where the Python package goes, relative to the install prefix")

include(${CMAKE_CURRENT_LIST_DIR}/install-library.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/install-programs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/install-man-pages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/install-python.cmake)

if(TARVIK_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-tests.cmake)
endif()
