# `package require hox_quintorb` straight from the build tree: tclsh finds
# pkgIndex.tcl in any directory listed in TCLLIBPATH.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pkgIndex.tcl CONTENT
"package ifneeded hox_quintorb ${PROJECT_VERSION} \
[list load [file join $dir $<TARGET_FILE_NAME:hox_quintorb>] Hox_quintorb]
")

# A plain tclsh is not instrumented, so under the sanitizers the runtimes must
# be loaded ahead of it for the instrumented library. tclsh leaves its own
# allocations behind at exit unless asked to finalize, which it is here so
# that the leak check stays on for the library.
set(QUINTORB_TCL_TEST_ENV)
if(QUINTORB_SANITIZE)
  set(preload)
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND preload ${path})
  endforeach()
  list(JOIN preload ":" preload)
  list(APPEND QUINTORB_TCL_TEST_ENV "LD_PRELOAD=${preload}" "TCL_FINALIZE_ON_EXIT=1")
endif()
