# Install layout and the Debian package.
#
#   cmake --install build --prefix P
#
#   P/lib/libhox_quintorb.so.0.0.8 (+ .so.0 and .so links)
#   P/lib/tcltk/hox_quintorb0.0.8/pkgIndex.tcl   Tcl package (loads ../../libhox_quintorb.so.0)
#   P/lib/pkgconfig/hox_quintorb.pc
#   P/include/hox_quintorb/AccessLib.h           the one public header
#   P/bin/quintorb_demo_server                   demo Query Manager
#   P/share/doc/hox_quintorb/                    reference pages and examples
#
# Every installed file refers to the others by relative paths only, so the tree
# can be moved, and the same rules make the package (cpack -G DEB).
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

install(TARGETS hox_quintorb LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hox_quintorb)

# pkg-config: the paths are taken relative to the .pc file itself.
file(RELATIVE_PATH QUINTORB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QUINTORB_PC_TO_PREFIX "${QUINTORB_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/hox_quintorb.pc.in
               ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/hox_quintorb.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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

# ---- Documentation and examples ---------------------------------------------------

file(GLOB QUINTORB_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QUINTORB_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/list_models.c
              ${PROJECT_SOURCE_DIR}/examples/in_process_demo.cpp
              ${PROJECT_SOURCE_DIR}/examples/walkthrough.tcl
              ${PROJECT_SOURCE_DIR}/examples/demo_accounts.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- Debian package ------------------------------------------------------------------

set(QUINTORB_PACKAGE_CONTACT "hox_quintorb maintainers <maintainers@hox-quintorb.invalid>"
    CACHE STRING "Maintainer of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hox-quintorb)  # Debian names take no underscore
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUINTORB_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "client library, Tcl package and demo server for a simulation-data Query Manager")
set(CPACK_PACKAGE_DESCRIPTION
    "libhox_quintorb is the client side of a remote platform that stores the results of large
numerical simulations. It offers the access library (C functions qac..., header
hox_quintorb/AccessLib.h, pkg-config module hox_quintorb), the Tcl 8.6 package
hox_quintorb (package require hox_quintorb) and quintorb_demo_server, a Query
Manager with fixed sample data for local use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Thrift, Boost and the C++ runtime come from the ELF dependencies
# (dpkg-shlibdeps, package dpkg-dev; without it they are named by hand). Tcl is
# bound through its stubs at load time, so it is always named here.
find_program(QUINTORB_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUINTORB_DPKG_SHLIBDEPS)
if(QUINTORB_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "tcl8.6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libthrift-0.17.0, libboost-regex1.74.0, libstdc++6, tcl8.6")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config")
include(CPack)
