# The agent binary's build information: the source revision at configure time.
find_program(QZ_GIT git)
set(QZ_SOURCE_REVISION "0000000000000000000000000000000000000000")
if(QZ_GIT)
  execute_process(COMMAND ${QZ_GIT} rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE qz_rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qz_rev_rc ERROR_QUIET)
  if(qz_rev_rc EQUAL 0 AND qz_rev MATCHES "^[0-9a-f]+$")
    set(QZ_SOURCE_REVISION ${qz_rev})
  endif()
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/agent/entry.cpp PROPERTIES
                            COMPILE_DEFINITIONS QZ_SOURCE_REVISION="${QZ_SOURCE_REVISION}")

# The agent tests: the binary, the peers and the fixtures they run with.
foreach(t qz_agent_tests qz_agent_binary_tests qz_agent_driver_tests)
  if(TARGET ${t} AND TARGET qz-cstar-query)
    add_dependencies(${t} qz-cstar-query)
    target_compile_definitions(${t} PRIVATE QZ_AGENT_BINARY="$<TARGET_FILE:qz-cstar-query>"
                                            QZ_CQL_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/cql/data")
    if(TARGET gobpeer)
      add_dependencies(${t} gobpeer)
      target_compile_definitions(${t} PRIVATE QZ_GOBPEER="${QZ_GOBPEER}")
    endif()
  endif()
endforeach()

# The whole-agent benchmark runs the binary with the same peers.
if(TARGET agent_bench AND TARGET qz-cstar-query)
  add_dependencies(agent_bench qz-cstar-query)
  target_compile_definitions(agent_bench PRIVATE QZ_AGENT_BINARY="$<TARGET_FILE:qz-cstar-query>")
  if(TARGET gobpeer)
    add_dependencies(agent_bench gobpeer)
    target_compile_definitions(agent_bench PRIVATE QZ_GOBPEER="${QZ_GOBPEER}")
  endif()
endif()
