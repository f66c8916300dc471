# The platform layer: its files for one system, plus the socket
# calls that Windows Sockets and POSIX spell alike, which both share. On
# POSIX systems the system's own calls are checked for here, so that the
# layer takes Linux's finer calls where they exist and portable ones
# elsewhere (the BSDs, macOS).
#
# Sets, for the including project:
#   PULSE_PLATFORM               posix or win32
#   PULSE_PLATFORM_SOURCES       the files of the layer
#   PULSE_PLATFORM_INCLUDES      its include folders
#   PULSE_PLATFORM_DEFINITIONS   what the checks found, as PULSE_HAVE_* = 1
#
# PULSE_PORTABLE_POSIX=ON takes the portable calls even where Linux's exist,
# so that the path other POSIX systems take is built and tested on Linux.
option(PULSE_PORTABLE_POSIX "Use only portable POSIX calls in the platform layer, even on Linux" OFF)

set(PULSE_PLATFORM_ROOT ${CMAKE_CURRENT_LIST_DIR}/../measure)
if(WIN32)
  set(PULSE_PLATFORM win32)
else()
  set(PULSE_PLATFORM posix)
endif()
# One file per concern on each system: sockets, files and streams, clocks,
# stop requests.
set(PULSE_PLATFORM_SOURCES ${PULSE_PLATFORM_ROOT}/platform_shared.cpp)
foreach(concern sockets files clock stop)
  list(APPEND PULSE_PLATFORM_SOURCES ${PULSE_PLATFORM_ROOT}/${PULSE_PLATFORM}/${concern}.cpp)
endforeach()
set(PULSE_PLATFORM_INCLUDES ${PULSE_PLATFORM_ROOT} ${PULSE_PLATFORM_ROOT}/${PULSE_PLATFORM})
set(PULSE_PLATFORM_DEFINITIONS)

if(NOT WIN32 AND NOT PULSE_PORTABLE_POSIX)
  include(CheckCXXSymbolExists)
  # Timer slack: how long the kernel may defer a timed wake-up (Linux).
  check_cxx_symbol_exists(PR_SET_TIMERSLACK "sys/prctl.h" PULSE_HAVE_PR_SET_TIMERSLACK)
  # A receive queue beyond the system-wide cap, for a privileged user (Linux).
  check_cxx_symbol_exists(SO_RCVBUFFORCE "sys/socket.h" PULSE_HAVE_SO_RCVBUFFORCE)
  # A wait with a signal mask and a nanosecond timeout (Linux, FreeBSD,
  # OpenBSD, NetBSD); pselect does the same with a descriptor set.
  check_cxx_symbol_exists(ppoll "poll.h" PULSE_HAVE_PPOLL)
  foreach(found PULSE_HAVE_PR_SET_TIMERSLACK PULSE_HAVE_SO_RCVBUFFORCE PULSE_HAVE_PPOLL)
    if(${found})
      list(APPEND PULSE_PLATFORM_DEFINITIONS ${found}=1)
    endif()
  endforeach()
  # MSG_TRUNC on a receive makes Linux report a datagram's whole length even
  # when the buffer was too short. Elsewhere the flag is undefined or means
  # something else on input, and only recvmsg's flags tell of a cut datagram.
  # This is the kernel's behaviour, not a symbol, so the system decides.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND PULSE_PLATFORM_DEFINITIONS PULSE_HAVE_RECEIVE_FULL_LENGTH=1)
  endif()
endif()
