# Install layout (the Debian packages in debian/ are made from the same rules).
#
#   cmake --install build --prefix P
#
#   P/lib/libhox_quintorb.so.<version> (+ .so.0 and .so links)
#   P/lib/tcltk/hox_quintorb<version>/pkgIndex.tcl  Tcl package (loads ../../libhox_quintorb.so.0)
#   P/lib/pkgconfig/hox_quintorb.pc
#   P/lib/cmake/hox_quintorb/                   CMake package (hox_quintorb::hox_quintorb)
#   P/include/hox_quintorb/AccessLib.h          the one public header
#   P/bin/quintorb_demo_server                  demo Query Manager (+ share/man/man1 page)
#   P/bin/quintorb_qm, P/bin/quintorb_import     store Query Manager and its importer (+ pages)
#   P/share/hox_quintorb/quintorb_importer/     the importer's Python package
#   P/share/doc/hox_quintorb/                   reference pages and examples
#
# Every installed file refers to the others by relative paths only, so the tree
# can be moved.
include(GNUInstallDirs)

set(QUINTORB_INSTALL_TCLDIR "${CMAKE_INSTALL_LIBDIR}/tcltk"
    CACHE STRING "Directory, relative to the prefix, that holds the Tcl package directory")
set(QUINTORB_TCL_PACKAGE_DIR "${QUINTORB_INSTALL_TCLDIR}/hox_quintorb${PROJECT_VERSION}")

# ---- The library's interface -------------------------------------------------

# Programs include <hox_quintorb/AccessLib.h>, in the build tree (as a
# subproject too) as from an installed tree.
configure_file(${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h
               ${CMAKE_BINARY_DIR}/include/hox_quintorb/AccessLib.h COPYONLY)
target_include_directories(hox_quintorb INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
                                                  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(hox_quintorb::hox_quintorb ALIAS hox_quintorb)

# ---- Library and headers ------------------------------------------------------

install(TARGETS hox_quintorb EXPORT hox_quintorbTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hox_quintorb)

# pkg-config: the paths are taken relative to the .pc file itself.
file(RELATIVE_PATH QUINTORB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QUINTORB_PC_TO_PREFIX "${QUINTORB_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/hox_quintorb.pc.in
               ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(hox_quintorb CONFIG) gives hox_quintorb::hox_quintorb.
# The SONAME carries the major version, so only that has to match.
include(CMakePackageConfigHelpers)
set(QUINTORB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/hox_quintorb)
install(EXPORT hox_quintorbTargets NAMESPACE hox_quintorb:: DESTINATION ${QUINTORB_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hox_quintorbConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/install/hox_quintorbConfig.cmake
                              INSTALL_DESTINATION ${QUINTORB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/hox_quintorbConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/hox_quintorbConfig.cmake
              ${CMAKE_BINARY_DIR}/install/hox_quintorbConfigVersion.cmake
        DESTINATION ${QUINTORB_INSTALL_CMAKEDIR})

# ---- Tcl package -----------------------------------------------------------------

# The package directory holds only the index; it loads the installed library by
# the library's SONAME, relative to the index's own directory.
file(RELATIVE_PATH QUINTORB_TCL_TO_LIBDIR "/prefix/${QUINTORB_TCL_PACKAGE_DIR}"
     "/prefix/${CMAKE_INSTALL_LIBDIR}")
string(REGEX REPLACE "/$" "" QUINTORB_TCL_TO_LIBDIR "${QUINTORB_TCL_TO_LIBDIR}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/pkgIndex.tcl CONTENT
"if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded hox_quintorb ${PROJECT_VERSION} [list load [file normalize \
[file join $dir ${QUINTORB_TCL_TO_LIBDIR} $<TARGET_SONAME_FILE_NAME:hox_quintorb>]] Hox_quintorb]
")
install(FILES ${CMAKE_BINARY_DIR}/install/pkgIndex.tcl DESTINATION ${QUINTORB_TCL_PACKAGE_DIR})

# ---- Demo Query Manager program ---------------------------------------------------

file(RELATIVE_PATH bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
string(REGEX REPLACE "/$" "" bin_to_lib "${bin_to_lib}")
set_target_properties(quintorb_demo_server PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
install(TARGETS quintorb_demo_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quintorb_demo_server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Store Query Manager and importer ------------------------------------------------

# quintorb_qm is built from the modules, like the demo server, and needs no run
# path; the importer is the build's copy, which carries the version.
install(TARGETS quintorb_qm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/quintorb_import DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/quintorb_importer DESTINATION ${CMAKE_INSTALL_DATADIR}/hox_quintorb
        FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quintorb_qm.1 ${PROJECT_SOURCE_DIR}/docs/man/quintorb_import.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Documentation and examples ---------------------------------------------------

file(GLOB QUINTORB_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QUINTORB_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/list_models.c
              ${PROJECT_SOURCE_DIR}/examples/in_process_demo.cpp
              ${PROJECT_SOURCE_DIR}/examples/walkthrough.tcl
              ${PROJECT_SOURCE_DIR}/examples/store_walkthrough.tcl
              ${PROJECT_SOURCE_DIR}/examples/plot_boundary.py
              ${PROJECT_SOURCE_DIR}/examples/plot_particles.py
              ${PROJECT_SOURCE_DIR}/examples/demo_accounts.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
