# Extras of the sampling tests: the CQL capture driver for the real-capture runs.
if(TARGET qz_metrics_sampling_tests)
  target_sources(qz_metrics_sampling_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql/pcap_driver.cpp
                                                   ${CMAKE_SOURCE_DIR}/tests/cql/helpers.cpp)
  target_include_directories(qz_metrics_sampling_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql)
  target_compile_definitions(qz_metrics_sampling_tests PRIVATE QZ_CQL_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/cql/data")
endif()
