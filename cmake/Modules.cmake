# The modules, each an object library with its sources listed here. A module's
# sources find their own headers beside them; the folders it names are given
# to its users only, so a module reaches another's headers only by linking it.
# Object libraries do not pass their objects on: a program links every module
# it needs by name (QUINTORB_ACCESS_MODULES and QUINTORB_MODULES list them).
function(quintorb_module name)
  cmake_parse_arguments(M "" "" "SOURCES;INCLUDES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_compile_options(${name} PRIVATE ${QUINTORB_WARNINGS})
  target_include_directories(${name} INTERFACE ${M_INCLUDES})
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

set(QL_ACCESSLIB ${PROJECT_SOURCE_DIR}/AccessLib)
set(QL_ENGINE ${PROJECT_SOURCE_DIR}/EngineLayer)

# Thrift's binary protocol loads type bytes from the wire into its TType enum
# before it checks them, in templates instantiated where the protocol is made;
# with -fsanitize=enum a peer's bad byte would stop the process.
set(QL_SERVING ${QL_ENGINE}/Serving)
set_source_files_properties(${QL_ACCESSLIB}/Client.cpp ${QL_ACCESSLIB}/DemoServer.cpp
                            ${QL_SERVING}/BoundedServer.cpp ${QL_SERVING}/EventServer.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)

# Huge-page advice and the fill allocator (header only).
add_library(ql_memory INTERFACE)
target_include_directories(ql_memory INTERFACE ${QL_ENGINE}/Memory)

# Log line, wall-clock text, timers, URL parsing, Hexdump.
quintorb_module(ql_common INCLUDES ${QL_ACCESSLIB}
                SOURCES ${QL_ACCESSLIB}/Helpers.cpp ${QL_ACCESSLIB}/Crono.cpp
                PRIVATE Boost::regex Boost::boost)

# The boundary binary mesh and the real-time draw-data format.
quintorb_module(ql_formats INCLUDES ${QL_ACCESSLIB} ${QL_ENGINE}/QueryManager
                SOURCES ${QL_ACCESSLIB}/BoundaryBinaryMesh.cpp
                        ${QL_ENGINE}/QueryManager/RealTimeFormat.cpp
                PRIVATE ql_memory)

# What every server of the service shares: accounts, sessions and where they
# are kept, the log of each call, the dispatch of the service's calls,
# connection bounds and log escaping.
quintorb_module(ql_serving INCLUDES ${QL_SERVING}
                SOURCES ${QL_SERVING}/BoundedServer.cpp ${QL_SERVING}/CommandLine.cpp
                        ${QL_SERVING}/EventServer.cpp
                        ${QL_SERVING}/MessageScanner.cpp ${QL_SERVING}/ServiceCore.cpp
                        ${QL_SERVING}/SessionStore.cpp
                PUBLIC qm_service ql_common
                PRIVATE nlohmann_json::nlohmann_json Boost::date_time Boost::boost)

# Sessions kept in Redis, shared by several processes (quintorb_qm only: the
# shared library does not link it).
quintorb_module(ql_redis_sessions INCLUDES ${QL_SERVING}
                SOURCES ${QL_SERVING}/RedisSessionStore.cpp
                PUBLIC ql_serving
                PRIVATE ql_common PkgConfig::HIREDIS)

# The demo Query Manager.
quintorb_module(ql_demo INCLUDES ${QL_ACCESSLIB}
                SOURCES ${QL_ACCESSLIB}/DemoServer.cpp ${QL_ACCESSLIB}/DemoServerAnswers.cpp
                PUBLIC qm_service ql_serving
                PRIVATE ql_common ql_formats Boost::boost)

# The access library: the qac functions and the Query Manager client.
quintorb_module(ql_access INCLUDES ${QL_ACCESSLIB}
                SOURCES ${QL_ACCESSLIB}/AccessLibCommon.cpp ${QL_ACCESSLIB}/AccessLibDRQ.cpp
                        ${QL_ACCESSLIB}/Connection.cpp
                        ${QL_ACCESSLIB}/AccessLibLibrary.cpp ${QL_ACCESSLIB}/AccessLibMQ.cpp
                        ${QL_ACCESSLIB}/AccessLibRAQ.cpp ${QL_ACCESSLIB}/AccessLibRecords.cpp
                        ${QL_ACCESSLIB}/AccessLibSQ.cpp ${QL_ACCESSLIB}/Client.cpp
                        ${QL_ACCESSLIB}/QueryDocument.cpp
                PUBLIC ql_common ql_memory qm_service
                PRIVATE ql_formats ql_demo Boost::boost)

# The Tcl host package, bound through the stubs library.
set(QL_TCL ${PROJECT_SOURCE_DIR}/src)
quintorb_module(ql_tcl INCLUDES ${QL_TCL}
                SOURCES ${QL_TCL}/host_arrays.cpp ${QL_TCL}/hox_quintorb.cpp
                        ${QL_TCL}/quintorb_analytics.cpp
                        ${QL_TCL}/quintorb_get_result_from_vertices_id.cpp
                        ${QL_TCL}/quintorb_list_conversions.cpp ${QL_TCL}/quintorb_progress.cpp
                        ${QL_TCL}/quintorb_queries.cpp
                        ${QL_TCL}/quintorb_result_queries.cpp ${QL_TCL}/quintorb_session.cpp
                PUBLIC ${TCL_STUB_LIBRARY}
                PRIVATE ql_memory)
# The package is a face of the library like any program: it sees the public
# header only.
target_include_directories(ql_tcl PUBLIC ${TCL_INCLUDE_DIR}
                           PRIVATE ${CMAKE_BINARY_DIR}/include/hox_quintorb)
target_compile_definitions(ql_tcl PUBLIC USE_TCL_STUBS)

# Coarse-graining of particles onto points (no store, no HDF5); ql_store
# compiles it in too, so that its programs link one module for the store.
set(QL_COARSE ${QL_ENGINE}/CoarseGraining)
quintorb_module(ql_coarse_graining INCLUDES ${QL_COARSE}
                SOURCES ${QL_COARSE}/CoarseGraining.cpp PRIVATE Threads::Threads)

# The Query Manager over a result store (HDF5 model files), for quintorb_qm;
# not part of the shared library.
set(QL_STORE ${QL_ENGINE}/Store)
set_source_files_properties(${QL_STORE}/StoreServer.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)
quintorb_module(ql_store INCLUDES ${QL_STORE}
                SOURCES ${QL_COARSE}/CoarseGraining.cpp
                        ${QL_STORE}/CoarseGrainingJobs.cpp ${QL_STORE}/DerivedResults.cpp
                        ${QL_STORE}/ModelCheck.cpp ${QL_STORE}/ModelFile.cpp
                        ${QL_STORE}/StoreAnswers.cpp ${QL_STORE}/StoreCatalogue.cpp
                        ${QL_STORE}/StoreRequest.cpp ${QL_STORE}/StoreServer.cpp
                PUBLIC ql_serving qm_service PkgConfig::HDF5 Threads::Threads
                PRIVATE ql_common ql_formats nlohmann_json::nlohmann_json Boost::boost)

# The store's programs link ql_store alone: it holds the coarse-graining.
target_include_directories(ql_store PRIVATE ${QL_COARSE})

# What a program links for the access library with its demo server, and for
# everything the shared library holds.
set(QUINTORB_ACCESS_MODULES ql_access ql_demo ql_serving ql_formats ql_common qm_service)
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
