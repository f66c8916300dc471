# The report library's sources, in one list that both the main build
# (pulsereport/CMakeLists.txt) and the instrumented fuzz build (fuzz/) read,
# so a file added to the library cannot be left out of either.
set(PULSE_REPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PULSE_REPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/parse_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_delays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/align_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/figures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skew.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verdict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_svg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_notes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/align.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mesh_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mesh_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output.cpp)
