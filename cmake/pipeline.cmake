# The capture-file generator of the pipeline benchmark; it compresses with the reference
# libraries (liblz4, libsnappy).
find_library(QZ_LZ4_LIB lz4)
find_library(QZ_SNAPPY_LIB snappy)
if(QZ_LZ4_LIB AND QZ_SNAPPY_LIB)
  add_executable(qz_gen_cql_pcap ${CMAKE_SOURCE_DIR}/tools/gen_cql_pcap.cpp)
  target_link_libraries(qz_gen_cql_pcap PRIVATE PkgConfig::PCAP ${QZ_LZ4_LIB} ${QZ_SNAPPY_LIB})
  if(TARGET pipeline_bench)
    add_dependencies(pipeline_bench qz_gen_cql_pcap)
    target_compile_definitions(pipeline_bench PRIVATE QZ_GEN_CQL_PCAP="$<TARGET_FILE:qz_gen_cql_pcap>")
  endif()
endif()
