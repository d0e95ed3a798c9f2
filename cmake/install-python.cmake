# The Python package: its modules go into the directory where the system's Python looks
# for packages of the distribution (TARVIK_INSTALL_PYTHONDIR, below the prefix).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tarvik
  DESTINATION ${TARVIK_INSTALL_PYTHONDIR}
  COMPONENT python
  FILES_MATCHING
    PATTERN "*.py"
    PATTERN "py.typed"
    PATTERN "__pycache__" EXCLUDE
    PATTERN "tests" EXCLUDE)
