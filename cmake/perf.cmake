# The allocation test of the CQL decoder builds its frames with the CQL test helpers.
if(TARGET qz_cql_alloc_tests)
  target_sources(qz_cql_alloc_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql/helpers.cpp)
  target_include_directories(qz_cql_alloc_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql)
endif()
