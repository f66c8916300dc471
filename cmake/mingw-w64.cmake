# Cross-builds the Windows (x86-64) executables with MinGW-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix thread flavour of the compiler is preferred because its C++
# library has std::thread and std::mutex; everything is linked statically,
# so each .exe runs on a bare Windows (or Wine) with no extra DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PULSE_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${PULSE_MINGW_TRIPLE}-gcc-posix ${PULSE_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PULSE_MINGW_TRIPLE}-g++-posix ${PULSE_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PULSE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PULSE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Runs the cross-built programs on this machine (CTest, try_run).
find_program(PULSE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PULSE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PULSE_WINE})
endif()

# Header-only libraries from Debian's archive serve the target as well as
# the host. Only their own headers and package files are put within reach
# of the cross build, under a root of their own: /usr/include as a whole
# would mix the host's C library headers into it.
set(PULSE_HEADER_ONLY_ROOT ${CMAKE_BINARY_DIR}/header-only-root)
foreach(entry include/nlohmann share/cmake/nlohmann_json include/CLI share/cmake/CLI11)
  if(EXISTS /usr/${entry} AND NOT EXISTS ${PULSE_HEADER_ONLY_ROOT}/usr/${entry})
    get_filename_component(parent ${PULSE_HEADER_ONLY_ROOT}/usr/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK /usr/${entry} ${PULSE_HEADER_ONLY_ROOT}/usr/${entry} SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${PULSE_HEADER_ONLY_ROOT})
