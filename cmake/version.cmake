# The project's one version, set by project(VERSION) in the top
# CMakeLists.txt. Programs, tests and fuzz targets take it from the header
# made here (target pulse_version); the package and the manual pages from
# PROJECT_VERSION.
#
# A project of its own within this tree (the fuzz targets) calls
# pulse_read_version first to learn the version from the top file.

# Sets <variable> to the version in project() of the top CMakeLists.txt.
function(pulse_read_version variable)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../CMakeLists.txt line
       REGEX "^project\\(pulsehub VERSION [0-9]+(\\.[0-9]+)*" LIMIT_COUNT 1)
  if(NOT line MATCHES "VERSION ([0-9]+(\\.[0-9]+)*)")
    message(FATAL_ERROR "no project(pulsehub VERSION ...) in the top CMakeLists.txt")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# Makes the header for <version> and the target that puts it within reach.
function(pulse_version_header version)
  set(PULSE_VERSION_TEXT ${version})
  set(folder ${CMAKE_BINARY_DIR}/generated)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pulse_version.h.in
                 ${folder}/pulse_version.h @ONLY)
  add_library(pulse_version INTERFACE)
  target_include_directories(pulse_version INTERFACE ${folder})
endfunction()
