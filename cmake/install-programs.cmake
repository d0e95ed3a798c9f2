# The two programs: the command-line client `tarvik` and the test server `tarvik-server`.
if(TARGET tarvik-cli)
  install(TARGETS tarvik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
endif()

# The server is a daemon that an administrator runs, usually as a system service, so it
# goes where such programs go, beside its page in section 8.
if(TARGET tarvik-server)
  install(TARGETS tarvik-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
endif()
