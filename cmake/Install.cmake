# Install layout (the Debian packages in debian/ are made from the same rules).
#
#   cmake --install build --prefix P
#
#   P/lib/libhox_quintorb.so.<version> (+ .so.0 and .so links)
#   P/lib/tcltk/hox_quintorb<version>/pkgIndex.tcl  Tcl package (loads ../../libhox_quintorb.so.0)
#   P/lib/pkgconfig/hox_quintorb.pc
#   P/lib/cmake/hox_quintorb/                   CMake package (hox_quintorb::hox_quintorb)
#   P/include/hox_quintorb/AccessLib.h          the public header (+ Version.h)
#   P/bin/quintorb_demo_server                  demo Query Manager (+ share/man/man1 page)
#   P/bin/quintorb_qm, P/bin/quintorb_import     store Query Manager and its importer (+ pages)
#   P/share/hox_quintorb/quintorb_importer/     the importer's Python package
#   P/share/doc/hox_quintorb/                   reference pages and examples
#
# Installed files refer to the others by relative paths (the .pc file by
# QUINTORB_RELOCATABLE_PKGCONFIG), so the tree can be moved.
include(GNUInstallDirs)

set(QUINTORB_INSTALL_TCLDIR "${CMAKE_INSTALL_LIBDIR}/tcltk"
    CACHE STRING "Directory, relative to the prefix, that holds the Tcl package directory")
set(QUINTORB_TCL_PACKAGE_DIR "${QUINTORB_INSTALL_TCLDIR}/hox_quintorb${PROJECT_VERSION}")

# ---- The library's interface -------------------------------------------------

# Programs include <hox_quintorb/AccessLib.h>, in the build tree (as a
# subproject too) as from an installed tree.
configure_file(${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h
               ${CMAKE_BINARY_DIR}/include/hox_quintorb/AccessLib.h COPYONLY)
# <hox_quintorb/Version.h>: the version at compile time, from project().
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in
               ${CMAKE_BINARY_DIR}/include/hox_quintorb/Version.h @ONLY)
target_include_directories(hox_quintorb INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
                                                  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(hox_quintorb::hox_quintorb ALIAS hox_quintorb)

# ---- Library and headers ------------------------------------------------------

install(TARGETS hox_quintorb EXPORT hox_quintorbTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h
              ${CMAKE_BINARY_DIR}/include/hox_quintorb/Version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hox_quintorb)

# pkg-config: prefix= is the prefix installed into (cmake --install --prefix
# P gives P), so that for /usr pkg-config leaves out the system's directories
# and prints only -lhox_quintorb. QUINTORB_RELOCATABLE_PKGCONFIG=ON takes the
# paths relative to the .pc file instead, for a tree that is moved.
option(QUINTORB_RELOCATABLE_PKGCONFIG "hox_quintorb.pc finds the prefix relative to itself" OFF)
if(QUINTORB_RELOCATABLE_PKGCONFIG)
  file(RELATIVE_PATH pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(QUINTORB_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/hox_quintorb.pc.in
                 ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc @ONLY)
else()
  # The prefix is known only when installing: the rest is filled in now.
  set(QUINTORB_PC_PREFIX "@QUINTORB_PC_PREFIX@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/hox_quintorb.pc.in
                 ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc.in @ONLY)
  install(CODE "set(QUINTORB_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_BINARY_DIR}/install/hox_quintorb.pc.in\"
                   \"${CMAKE_BINARY_DIR}/install/hox_quintorb.pc\" @ONLY)")
endif()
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

# Built from the library's modules, it loads no library of this project and
# needs no run path.
install(TARGETS quintorb_demo_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quintorb_demo_server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Store Query Manager and importer ------------------------------------------------

# quintorb_qm is built from the modules too; the importer is the build's copy, which carries the version.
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
