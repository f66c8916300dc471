// Types of the platform layer on POSIX systems.
#ifndef MEASURE_PLATFORM_TYPES_H
#define MEASURE_PLATFORM_TYPES_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace pulse::platform {

// A socket is a file descriptor; -1 is the all-ones value that stands for
// no socket.
using socket_handle = int;
constexpr socket_handle no_socket = -1;

// The type of a socket address or option length.
using socket_length = socklen_t;

}  // namespace pulse::platform

#include "platform_address.h"

#endif
