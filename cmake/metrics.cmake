# Extras of the metrics tests: the CQL capture driver for the golden runs and the option-exit
# probe that the option tests run as a child.
qz_use_cql_test_kit(qz_metrics_query_tests DRIVER)

add_executable(qz_configinit_probe ${CMAKE_SOURCE_DIR}/tools/configinit_probe.cpp)
target_link_libraries(qz_configinit_probe PRIVATE qz_metrics)
if(TARGET qz_metrics_query_tests)
  add_dependencies(qz_metrics_query_tests qz_configinit_probe)
  target_compile_definitions(qz_metrics_query_tests PRIVATE QZ_CONFIGINIT_PROBE="$<TARGET_FILE:qz_configinit_probe>")
endif()
