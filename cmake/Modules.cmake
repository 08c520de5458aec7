# Module libraries. Sources are picked up by directory so that adding a file
# needs no edit here; a module without sources yet is simply skipped.
set(QUINTORB_MODULES)

# Thrift's binary protocol loads type bytes from the wire into its TType enum
# before it checks them, in templates instantiated where the protocol is made;
# with -fsanitize=enum a peer's bad byte would stop the process.
set_source_files_properties(${PROJECT_SOURCE_DIR}/AccessLib/Client.cpp
                            ${PROJECT_SOURCE_DIR}/AccessLib/DemoServer.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)

# Log line, wall-clock text, timers, URL parsing, Hexdump.
quintorb_module(ql_common SOURCES ${PROJECT_SOURCE_DIR}/AccessLib/Helpers.cpp
                ${PROJECT_SOURCE_DIR}/AccessLib/Crono.cpp LIBS Boost::regex Boost::boost)
list(APPEND QUINTORB_MODULES ql_common)

file(GLOB QL_FORMATS_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/AccessLib/BoundaryBinaryMesh.cpp
     ${PROJECT_SOURCE_DIR}/EngineLayer/QueryManager/*.cpp)
if(QL_FORMATS_SOURCES)
  quintorb_module(ql_formats SOURCES ${QL_FORMATS_SOURCES})
  list(APPEND QUINTORB_MODULES ql_formats)
endif()

# The demo Query Manager (needs the service and the formats).
file(GLOB QL_DEMO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/AccessLib/DemoServer*.cpp)
if(QL_DEMO_SOURCES)
  quintorb_module(ql_demo SOURCES ${QL_DEMO_SOURCES}
                  LIBS ql_common qm_service ql_formats Boost::date_time Boost::boost)
  list(APPEND QUINTORB_MODULES ql_demo)
endif()

# The access library: everything else under AccessLib/.
file(GLOB QL_ACCESS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/AccessLib/*.cpp)
list(FILTER QL_ACCESS_SOURCES EXCLUDE REGEX "/(BoundaryBinaryMesh|Helpers|Crono|DemoServer[^/]*)\\.cpp$")
set(QL_ACCESS_LIBS ql_common qm_service Boost::boost)
foreach(dep ql_formats ql_demo)
  if(TARGET ${dep})
    list(APPEND QL_ACCESS_LIBS ${dep})
  endif()
endforeach()
quintorb_module(ql_access SOURCES ${QL_ACCESS_SOURCES} LIBS ${QL_ACCESS_LIBS})
list(APPEND QUINTORB_MODULES ql_access)

# The Tcl host package, bound through the stubs library.
file(GLOB QL_TCL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
if(QL_TCL_SOURCES)
  quintorb_module(ql_tcl SOURCES ${QL_TCL_SOURCES} LIBS ql_access ${TCL_STUB_LIBRARY})
  target_include_directories(ql_tcl PUBLIC ${TCL_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(ql_tcl PUBLIC USE_TCL_STUBS)
  list(APPEND QUINTORB_MODULES ql_tcl)
endif()

# The one shared library. Its file name is fixed: Tcl's load derives
# Hox_quintorb_Init from it.
add_library(hox_quintorb SHARED ${PROJECT_SOURCE_DIR}/AccessLib/AccessLib.h)
set_target_properties(hox_quintorb PROPERTIES LINKER_LANGUAGE CXX OUTPUT_NAME hox_quintorb
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
foreach(m ${QUINTORB_MODULES} qm_service)
  target_sources(hox_quintorb PRIVATE $<TARGET_OBJECTS:${m}>)
endforeach()
target_link_libraries(hox_quintorb PRIVATE PkgConfig::THRIFT Boost::regex Boost::date_time Threads::Threads)
if(TARGET ql_tcl)
  target_link_libraries(hox_quintorb PRIVATE ${TCL_STUB_LIBRARY})
endif()
target_link_options(hox_quintorb PRIVATE -Wl,--no-undefined)
