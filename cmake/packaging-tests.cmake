# Tests of the install and the packaging. The top level turns testing on only after it
# includes the install rules, so it is turned on here for add_test to take effect.
enable_testing()

set(_tarvik_pkg_tests ${PROJECT_SOURCE_DIR}/packaging/tests)

if(TARGET tarvik)
  set(_tarvik_parts)
  if(TARGET tarvik-cli)
    list(APPEND _tarvik_parts --with client)
  endif()
  if(TARGET tarvik-server)
    list(APPEND _tarvik_parts --with server)
  endif()
  if(TARVIK_INSTALLS_PYTHON)
    list(APPEND _tarvik_parts --with python)
  endif()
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
      ${_tarvik_parts}
      --c-compiler ${CMAKE_C_COMPILER}
      --generator ${CMAKE_GENERATOR}
      --c-flags "${_tarvik_consumer_flags}")
  set_tests_properties(packaging.install_and_consume PROPERTIES TIMEOUT 180 LABELS packaging)
endif()

if(TARGET tarvik)
  set(_tarvik_programs)
  if(TARGET tarvik-cli)
    list(APPEND _tarvik_programs --program $<TARGET_FILE:tarvik-cli>)
  endif()
  if(TARGET tarvik-server)
    list(APPEND _tarvik_programs --program $<TARGET_FILE:tarvik-server>)
  endif()
  add_test(NAME packaging.versions_agree
    COMMAND bash ${_tarvik_pkg_tests}/check-versions.sh
      --source ${PROJECT_SOURCE_DIR}
      --cmake-version ${PROJECT_VERSION}
      --library $<TARGET_FILE:tarvik>
      ${_tarvik_programs})
  set_tests_properties(packaging.versions_agree PROPERTIES TIMEOUT 60 LABELS packaging)
endif()

# The pages are checked against the programs' --help, so a program without its page's
# options, or a page without its program's, fails here.
set(_tarvik_paged_programs)
if(TARGET tarvik-cli)
  list(APPEND _tarvik_paged_programs --program tarvik.1=$<TARGET_FILE:tarvik-cli>)
endif()
if(TARGET tarvik-server)
  list(APPEND _tarvik_paged_programs --program tarvik-server.8=$<TARGET_FILE:tarvik-server>)
endif()
add_test(NAME packaging.man_pages
  COMMAND bash ${_tarvik_pkg_tests}/check-man-pages.sh
    --man-dir ${PROJECT_SOURCE_DIR}/man
    --header ${PROJECT_SOURCE_DIR}/include/tarvik.h
    ${_tarvik_paged_programs})
set_tests_properties(packaging.man_pages PROPERTIES TIMEOUT 60 LABELS packaging)
