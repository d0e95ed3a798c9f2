# The two programs: the command-line client `tarvik` and the test server `tarvik-server`.
install(TARGETS tarvik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)

# The server is a daemon that an administrator runs, usually as a system service, so it
# goes where such programs go, beside its page in section 8.
install(TARGETS tarvik-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
