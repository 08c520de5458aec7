# Everything comes from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
find_package(Boost 1.74 REQUIRED COMPONENTS regex date_time)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 REQUIRED NO_DEFAULT_PATH)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 REQUIRED)
find_program(TCLSH NAMES tclsh8.6 tclsh REQUIRED)
find_program(THRIFT_COMPILER thrift REQUIRED)

# The interpreter of the importer, the tests' scripts and the Python package:
# Debian's own, /usr/bin/python3 (a python3 earlier on PATH may lack the
# packages they use).
set(QUINTORB_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter of the importer, the tests and the Python package")
if(NOT EXISTS ${QUINTORB_PYTHON})
  message(FATAL_ERROR "${QUINTORB_PYTHON} is missing (Debian package python3); scripts/setup.sh "
                      "installs it.")
endif()
