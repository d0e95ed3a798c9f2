# Manual pages, written in roff under man/: tarvik(1) for the client, tarvik-server(8)
# for the server and tarvik(3) for the C interface.
set(_tarvik_man_dir ${PROJECT_SOURCE_DIR}/man)

install(FILES ${_tarvik_man_dir}/tarvik.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${_tarvik_man_dir}/tarvik-server.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)

install(FILES ${_tarvik_man_dir}/tarvik.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# `man tarvik_ping` and the like lead to the one page that describes all ten
# functions, through the usual one-line .so pages.
set(_tarvik_functions
  tarvik_init tarvik_cleanup tarvik_set_tick tarvik_cancel tarvik_ping tarvik_download
  tarvik_upload tarvik_run_all tarvik_result_json tarvik_last_error)
set(_tarvik_link_dir ${CMAKE_CURRENT_BINARY_DIR}/man-links/man3)
foreach(fn IN LISTS _tarvik_functions)
  file(CONFIGURE OUTPUT ${_tarvik_link_dir}/${fn}.3 CONTENT ".so man3/tarvik.3\n")
  install(FILES ${_tarvik_link_dir}/${fn}.3
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()
