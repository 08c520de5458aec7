# The modules, each an object library with a folder of its own that holds its
# sources and headers. A module's sources find their own headers beside them;
# its folder is given to its users only, so a module reaches another's headers
# only by linking it (tests/modules checks that the build refuses the others).
# Object libraries do not pass their objects on: a program links every module
# it needs by name (QUINTORB_ACCESS_MODULES and QUINTORB_MODULES list them).
function(quintorb_module name)
  cmake_parse_arguments(M "" "FOLDER" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  list(TRANSFORM M_SOURCES PREPEND ${M_FOLDER}/ REGEX "^[^/]")
  add_library(${name} OBJECT ${M_SOURCES})
  target_compile_options(${name} PRIVATE ${QUINTORB_WARNINGS})
  target_include_directories(${name} INTERFACE ${M_FOLDER})
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  set_target_properties(${name} PROPERTIES QUINTORB_FOLDER ${M_FOLDER})
  set_property(GLOBAL APPEND PROPERTY QUINTORB_MODULE_TARGETS ${name})
endfunction()

set(QL_ACCESSLIB ${PROJECT_SOURCE_DIR}/AccessLib)
set(QL_CLIENT ${QL_ACCESSLIB}/Client)
set(QL_COMMON ${QL_ACCESSLIB}/Common)
set(QL_ENGINE ${PROJECT_SOURCE_DIR}/EngineLayer)
set(QL_SERVING ${QL_ENGINE}/Serving)
set(QL_DEMO ${QL_ACCESSLIB}/Demo)

# Thrift's binary protocol loads type bytes from the wire into its TType enum
# before it checks them, in templates instantiated where the protocol is made;
# with -fsanitize=enum a peer's bad byte would stop the process.
set_source_files_properties(${QL_CLIENT}/Client.cpp ${QL_DEMO}/DemoServer.cpp
                            ${QL_SERVING}/BoundedServer.cpp ${QL_SERVING}/EventServer.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)

# The library's public C header, AccessLib.h: the qac functions and the result
# codes every module of the service speaks.
add_library(ql_api INTERFACE)
target_include_directories(ql_api INTERFACE ${QL_ACCESSLIB})
set_target_properties(ql_api PROPERTIES QUINTORB_FOLDER ${QL_ACCESSLIB})

# Huge-page advice and the fill allocator (header only).
add_library(ql_memory INTERFACE)
target_include_directories(ql_memory INTERFACE ${QL_ENGINE}/Memory)
set_target_properties(ql_memory PROPERTIES QUINTORB_FOLDER ${QL_ENGINE}/Memory)
set_property(GLOBAL APPEND PROPERTY QUINTORB_MODULE_TARGETS ql_api ql_memory)

# Log line, wall-clock text, timers, URL parsing, Hexdump, the result field of
# replies, and where the client finds a Query Manager served in this process.
quintorb_module(ql_common FOLDER ${QL_COMMON}
                SOURCES Crono.cpp Helpers.cpp InProcessServer.cpp QueryDocuments.cpp
                PRIVATE Boost::regex Boost::boost)

# The boundary binary mesh.
quintorb_module(ql_boundary_mesh FOLDER ${QL_ACCESSLIB}/BoundaryMesh
                SOURCES BoundaryBinaryMesh.cpp)

# The real-time draw-data format.
quintorb_module(ql_formats FOLDER ${QL_ENGINE}/QueryManager
                SOURCES RealTimeFormat.cpp
                PRIVATE ql_memory)

# What every server of the service shares: accounts, sessions and where they
# are kept, the log of each call, the dispatch of the service's calls,
# connection bounds and log escaping.
quintorb_module(ql_serving FOLDER ${QL_SERVING}
                SOURCES BoundedServer.cpp CommandLine.cpp EventServer.cpp MessageScanner.cpp
                        ServiceCore.cpp SessionStore.cpp
                PUBLIC qm_service ql_common
                PRIVATE ql_api nlohmann_json::nlohmann_json Boost::date_time Boost::boost)

# Sessions kept in Redis, shared by several processes (quintorb_qm only: the
# shared library does not link it).
quintorb_module(ql_redis_sessions FOLDER ${QL_ENGINE}/RedisSessions
                SOURCES RedisSessionStore.cpp
                PUBLIC ql_serving
                PRIVATE ql_common PkgConfig::HIREDIS)

# The demo Query Manager.
quintorb_module(ql_demo FOLDER ${QL_DEMO}
                SOURCES DemoServer.cpp DemoServerAnswers.cpp
                PUBLIC ql_api qm_service ql_serving
                PRIVATE ql_common ql_formats ql_boundary_mesh Boost::boost)

# The access library: the qac functions and the Query Manager client. It
# reaches a Query Manager served in this process through ql_common only.
quintorb_module(ql_access FOLDER ${QL_CLIENT}
                SOURCES AccessLibCommon.cpp AccessLibDRQ.cpp AccessLibLibrary.cpp AccessLibMQ.cpp
                        AccessLibRAQ.cpp AccessLibRecords.cpp AccessLibSQ.cpp Client.cpp
                        Connection.cpp QueryDocument.cpp
                PUBLIC ql_api ql_common ql_memory qm_service
                PRIVATE ql_formats ql_boundary_mesh Boost::boost)

# The Tcl host package, bound through the stubs library.
set(QL_TCL ${PROJECT_SOURCE_DIR}/src)
quintorb_module(ql_tcl FOLDER ${QL_TCL}
                SOURCES host_arrays.cpp hox_quintorb.cpp quintorb_analytics.cpp
                        quintorb_get_result_from_vertices_id.cpp quintorb_list_conversions.cpp
                        quintorb_progress.cpp quintorb_queries.cpp quintorb_result_queries.cpp
                        quintorb_session.cpp
                PUBLIC ${TCL_STUB_LIBRARY}
                PRIVATE ql_api ql_memory)
# The package is a face of the library like any program: of the library's
# modules it sees the public header only.
target_include_directories(ql_tcl PUBLIC ${TCL_INCLUDE_DIR})
target_compile_definitions(ql_tcl PUBLIC USE_TCL_STUBS)

# Coarse-graining of particles onto points (no store, no HDF5); ql_store
# compiles it in too, so that its programs link one module for the store (an
# object library takes no objects from the ones it links).
set(QL_COARSE ${QL_ENGINE}/CoarseGraining)
quintorb_module(ql_coarse_graining FOLDER ${QL_COARSE}
                SOURCES CoarseGraining.cpp PRIVATE Threads::Threads)

# The Query Manager over a result store (HDF5 model files), for quintorb_qm;
# not part of the shared library.
set(QL_STORE ${QL_ENGINE}/Store)
set_source_files_properties(${QL_STORE}/StoreServer.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)
quintorb_module(ql_store FOLDER ${QL_STORE}
                SOURCES ${QL_COARSE}/CoarseGraining.cpp
                        CoarseGrainingJobs.cpp DerivedResults.cpp ModelCheck.cpp ModelFile.cpp
                        StoreAnswers.cpp StoreCatalogue.cpp StoreRequest.cpp StoreServer.cpp
                PUBLIC ql_api ql_serving qm_service PkgConfig::HDF5 Threads::Threads
                PRIVATE ql_coarse_graining ql_common ql_formats ql_boundary_mesh nlohmann_json::nlohmann_json
                        Boost::boost)

# What a program links for the access library with its demo server, and for
# everything the shared library holds.
set(QUINTORB_ACCESS_MODULES ql_access ql_demo ql_serving ql_formats ql_boundary_mesh ql_common
                             qm_service)
set(QUINTORB_MODULES ql_tcl ${QUINTORB_ACCESS_MODULES})

# The one shared library. Its file name is fixed: Tcl's load derives
# Hox_quintorb_Init from it.
add_library(hox_quintorb SHARED)
set_target_properties(hox_quintorb PROPERTIES LINKER_LANGUAGE CXX OUTPUT_NAME hox_quintorb
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_libraries(hox_quintorb PRIVATE ${QUINTORB_MODULES})
target_include_directories(hox_quintorb INTERFACE $<BUILD_INTERFACE:${QL_ACCESSLIB}>)
# Only the documented names leave the library.
target_link_options(hox_quintorb PRIVATE -Wl,--no-undefined
                    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/hox_quintorb.map)
set_property(TARGET hox_quintorb APPEND PROPERTY LINK_DEPENDS
                                                ${PROJECT_SOURCE_DIR}/cmake/hox_quintorb.map)
