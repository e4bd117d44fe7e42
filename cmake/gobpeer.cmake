# The Go test peer of the metrics-agent record stream (tools/gobpeer, standard library only),
# built into the build tree with its own Go cache and no module downloads. Tests that need it
# skip when Go is missing.
find_program(QZ_GO go)
if(QZ_TESTS AND QZ_GO)
  set(QZ_GOBPEER ${CMAKE_BINARY_DIR}/tools/gobpeer/gobpeer)
  file(GLOB QZ_GOBPEER_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/gobpeer/*.go
       ${CMAKE_SOURCE_DIR}/tools/gobpeer/*/*.go ${CMAKE_SOURCE_DIR}/tools/gobpeer/go.mod)
  add_custom_command(
    OUTPUT ${QZ_GOBPEER}
    COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${CMAKE_BINARY_DIR}/go/cache GOPATH=${CMAKE_BINARY_DIR}/go/path
            GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0
            ${QZ_GO} build -buildvcs=false -o ${QZ_GOBPEER} .
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tools/gobpeer
    DEPENDS ${QZ_GOBPEER_SRCS}
    COMMENT "Building the Go record-stream peer")
  add_custom_target(gobpeer ALL DEPENDS ${QZ_GOBPEER})
  foreach(t qz_metrics_metricsagent_tests)
    if(TARGET ${t})
      add_dependencies(${t} gobpeer)
      target_compile_definitions(${t} PRIVATE QZ_GOBPEER="${QZ_GOBPEER}")
    endif()
  endforeach()
endif()
