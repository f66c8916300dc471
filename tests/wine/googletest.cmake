# GoogleTest for the Windows build: Debian's googletest sources compiled
# with the cross toolchain, and the way its test programs are run (under
# Wine, through isolated.sh).
set(PULSE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${PULSE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${PULSE_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PULSE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Third-party code is not held to this project's warning policy.
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)
# find_package(GTest) anywhere in the cross build finds these targets.
set(PULSE_GTEST_PACKAGE ${CMAKE_BINARY_DIR}/googletest-package)
file(WRITE ${PULSE_GTEST_PACKAGE}/GTestConfig.cmake
     "# GoogleTest of the cross build: the targets built from sources in tests/wine/googletest.cmake.\n")
set(GTest_DIR ${PULSE_GTEST_PACKAGE} CACHE PATH "GoogleTest package of the cross build" FORCE)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "No Wine found to run the Windows tests (Debian packages wine, wine64)")
endif()
set(PULSE_WINE_ISOLATED ${CMAKE_CURRENT_LIST_DIR}/isolated.sh)
# Test programs that list their cases through gtest_discover_tests are
# asked when CTest runs, inside the isolated network, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Registers a Windows test program as one CTest test. Discovering each
# GoogleTest case would start Wine once per case, and at build time outside
# the isolated network the tests need.
function(pulse_add_wine_test name)
  add_test(NAME ${name}
           COMMAND sh ${PULSE_WINE_ISOLATED} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()
