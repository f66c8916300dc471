# The core's sources, in one list that both the main build and the
# instrumented fuzz build (fuzz/) read, so a file added to the core cannot
# be left out of either. The platform layer's own files come from
# cmake/platform.cmake (PULSE_PLATFORM_SOURCES).
set(PULSE_MEASURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_extras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verbose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffered_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_open.cpp)
