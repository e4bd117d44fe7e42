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
  target_compile_definitions(qz_${name} PUBLIC QZ_CAPTURES_DIR="${QZ_CAPTURES_DIR}"
                                               QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(dep ${ARGN})
    target_link_libraries(qz_${name} PUBLIC qz_${dep})
  endforeach()
endfunction()

# qz_module_tests(name): every .cpp under tests/<name>/ makes one executable.
function(qz_module_tests name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(qz_${name}_tests ${srcs})
  target_link_libraries(qz_${name}_tests PRIVATE qz_${name} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(qz_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(qz_${name}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
