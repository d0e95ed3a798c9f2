# Tests of the install and the packaging.
set(_tarvik_pkg_tests ${PROJECT_SOURCE_DIR}/packaging/tests)

# A library built with a sanitizer needs its runtime in the program that loads it.
set(_tarvik_consumer_flags "")
if(TARVIK_SANITIZE)
  set(_tarvik_consumer_flags "-fsanitize=${TARVIK_SANITIZE}")
endif()
add_test(NAME packaging.install_and_consume
  COMMAND bash ${_tarvik_pkg_tests}/install-and-consume.sh
    --build ${CMAKE_BINARY_DIR}
    --work ${CMAKE_CURRENT_BINARY_DIR}/packaging-test
    --version ${PROJECT_VERSION}
    --libdir ${CMAKE_INSTALL_LIBDIR} --includedir ${CMAKE_INSTALL_INCLUDEDIR}
    --bindir ${CMAKE_INSTALL_BINDIR} --sbindir ${CMAKE_INSTALL_SBINDIR}
    --mandir ${CMAKE_INSTALL_MANDIR} --pythondir ${TARVIK_INSTALL_PYTHONDIR}
    --with client --with server --with python
    --c-compiler ${CMAKE_C_COMPILER}
    --generator ${CMAKE_GENERATOR}
    --c-flags "${_tarvik_consumer_flags}")
set_tests_properties(packaging.install_and_consume PROPERTIES TIMEOUT 180 LABELS packaging)

add_test(NAME packaging.versions_agree
  COMMAND bash ${_tarvik_pkg_tests}/check-versions.sh
    --source ${PROJECT_SOURCE_DIR}
    --cmake-version ${PROJECT_VERSION}
    --library $<TARGET_FILE:tarvik>
    --program $<TARGET_FILE:tarvik-cli>
    --program $<TARGET_FILE:tarvik-server>)
set_tests_properties(packaging.versions_agree PROPERTIES TIMEOUT 60 LABELS packaging)

# The pages are checked against the programs' --help, so a program without its page's
# options, or a page without its program's, fails here.
add_test(NAME packaging.man_pages
  COMMAND bash ${_tarvik_pkg_tests}/check-man-pages.sh
    --man-dir ${PROJECT_SOURCE_DIR}/man
    --header ${PROJECT_SOURCE_DIR}/include/tarvik.h
    --program tarvik.1=$<TARGET_FILE:tarvik-cli>
    --program tarvik-server.8=$<TARGET_FILE:tarvik-server>)
set_tests_properties(packaging.man_pages PROPERTIES TIMEOUT 60 LABELS packaging)
