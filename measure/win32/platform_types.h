// Types of the platform layer on Windows (Windows Sockets 2).
#ifndef MEASURE_PLATFORM_TYPES_H
#define MEASURE_PLATFORM_TYPES_H

// Only the socket declarations are wanted; the rest of <windows.h> would
// bring macros such as min and max into every file of the core.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace pulse::platform {

// A socket is an unsigned handle; the all-ones value stands for no socket.
using socket_handle = SOCKET;
constexpr socket_handle no_socket = ~socket_handle{0};

// The type of a socket address or option length.
using socket_length = int;

}  // namespace pulse::platform

#include "platform_address.h"

#endif
