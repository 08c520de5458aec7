# The Python package's tests: one ctest per file, pytest under Debian's
# interpreter, the package taken from the build tree. Included from
# tests/CMakeLists.txt, after the peers they start are defined.
execute_process(COMMAND ${QUINTORB_PYTHON} -c "import pytest" RESULT_VARIABLE pytest_missing
                OUTPUT_QUIET ERROR_QUIET)
if(pytest_missing)
  message(FATAL_ERROR "The Python tests need pytest for ${QUINTORB_PYTHON} (Debian package "
                      "python3-pytest); scripts/setup.sh installs it.")
endif()

# Under the sanitizers the interpreter is not instrumented: it gets the
# runtimes preloaded like tclsh; its own allocations at exit are not leaks of
# the library, so the leak check stays with the C++ and Tcl tests.
set(python_test_env ${QUINTORB_TCL_TEST_ENV})
if(QUINTORB_SANITIZE)
  list(APPEND python_test_env "ASAN_OPTIONS=detect_leaks=0")
endif()

file(GLOB python_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(t ${python_tests})
  get_filename_component(n ${t} NAME_WE)
  string(REGEX REPLACE "^test_" "" n ${n})
  add_test(NAME python_${n}
           COMMAND ${QUINTORB_PYTHON} -m pytest -q -p no:cacheprovider ${t}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(python_${n} PROPERTIES TIMEOUT 600 ENVIRONMENT
    "PYTHONPATH=${QUINTORB_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1;\
QUINTORB_BUILD_DIR=${CMAKE_BINARY_DIR};TCLSH=${TCLSH};\
QUINTORB_SCRIPTED_PEER=$<TARGET_FILE:quintorb_scripted_peer>;\
QUINTORB_FAULT_PEER=$<TARGET_FILE:quintorb_fault_peer>;${python_test_env}")
endforeach()
