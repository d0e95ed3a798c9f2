# The Python package: its modules go into the directory where the system's Python looks
# for packages of the distribution (TARVIK_INSTALL_PYTHONDIR, below the prefix).
set(_tarvik_python_package ${PROJECT_SOURCE_DIR}/python/tarvik)
set(TARVIK_INSTALLS_PYTHON OFF)
if(EXISTS ${_tarvik_python_package}/__init__.py)
  set(TARVIK_INSTALLS_PYTHON ON)
  install(DIRECTORY ${_tarvik_python_package}
    DESTINATION ${TARVIK_INSTALL_PYTHONDIR}
    COMPONENT python
    FILES_MATCHING
      PATTERN "*.py"
      PATTERN "py.typed"
      PATTERN "__pycache__" EXCLUDE
      PATTERN "tests" EXCLUDE)
endif()
