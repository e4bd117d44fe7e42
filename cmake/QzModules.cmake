# qz_module(name deps...): one static library per folder of src/, sources by glob.
function(qz_module name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/agent/main\\.cpp$")
  if(NOT srcs)
    # Keep empty libraries linkable while a folder has no code yet.
    set(stub ${CMAKE_BINARY_DIR}/qz_${name}_empty.cpp)
    file(WRITE ${stub} "namespace qz { void qz_${name}_library_anchor() {} }\n")
    set(srcs ${stub})
  endif()
  add_library(qz_${name} STATIC ${srcs})
  target_include_directories(qz_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(qz_${name} PUBLIC
                                               QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(dep ${ARGN})
    target_link_libraries(qz_${name} PUBLIC qz_${dep})
  endforeach()
endfunction()

# GoogleTest's headers cost each test file several seconds of parsing: one precompiled header,
# built once, serves every test executable (same flags; clang builds skip it).
function(qz_test_pch)
  if(TARGET qz_test_pch OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/qz_test_pch.cpp)
  file(WRITE ${src} "")
  add_library(qz_test_pch OBJECT ${src})
  target_link_libraries(qz_test_pch PRIVATE qz_core GTest::gtest GTest::gmock)
  target_include_directories(qz_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_precompile_headers(qz_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>
                            <memory> <thread> <chrono> <functional> <map>)
endfunction()

# qz_module_tests(name): the .cpp files directly under tests/<name>/ make qz_<name>_tests; each
# subfolder tests/<name>/<sub>/ holding .cpp files makes qz_<name>_<sub>_tests.
function(qz_test_exe exe lib)
  add_executable(${exe} ${ARGN})
  target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  qz_test_pch()
  if(TARGET qz_test_pch)
    target_precompile_headers(${exe} REUSE_FROM qz_test_pch)
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(qz_module_tests name)
  set(dir ${CMAKE_SOURCE_DIR}/tests/${name})
  file(GLOB top CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(top)
    qz_test_exe(qz_${name}_tests qz_${name} ${top})
  endif()
  file(GLOB subs LIST_DIRECTORIES true ${dir}/*)
  foreach(sub ${subs})
    if(IS_DIRECTORY ${sub})
      get_filename_component(s ${sub} NAME)
      file(GLOB_RECURSE ssrcs CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(ssrcs)
        qz_test_exe(qz_${name}_${s}_tests qz_${name} ${ssrcs})
      endif()
    endif()
  endforeach()
endfunction()

# qz_use_cql_test_kit(exe [DRIVER]): the CQL test helpers (frame builders) in another test
# executable; DRIVER adds the capture-file driver and the CQL test data.
function(qz_use_cql_test_kit exe)
  if(NOT TARGET ${exe})
    return()
  endif()
  target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql/helpers.cpp)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql)
  if("DRIVER" IN_LIST ARGN)
    target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cql/pcap_driver.cpp)
    target_compile_definitions(${exe} PRIVATE QZ_CQL_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/cql/data")
  endif()
endfunction()
