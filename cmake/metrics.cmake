# Extras of the metrics tests: the CQL capture driver for the golden runs and the option-exit
# probe that the option tests run as a child.
if(TARGET qz_metrics_query_tests)
  target_sources(qz_metrics_query_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql/pcap_driver.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/cql/helpers.cpp)
  target_include_directories(qz_metrics_query_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql)
  target_compile_definitions(qz_metrics_query_tests PRIVATE QZ_CQL_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/cql/data")
endif()

add_executable(qz_configinit_probe ${CMAKE_SOURCE_DIR}/tools/configinit_probe.cpp)
target_link_libraries(qz_configinit_probe PRIVATE qz_metrics)
if(TARGET qz_metrics_query_tests)
  add_dependencies(qz_metrics_query_tests qz_configinit_probe)
  target_compile_definitions(qz_metrics_query_tests PRIVATE QZ_CONFIGINIT_PROBE="$<TARGET_FILE:qz_configinit_probe>")
endif()
