// The system declarations of the platform layer on Windows; only the
// layer's own files include this. Windows Sockets 1.1 declares everything
// in <winsock.h>, which platform_types.h already brings.
#ifndef MEASURE_PLATFORM_SYSTEM_H
#define MEASURE_PLATFORM_SYSTEM_H

#include "platform_calls.h"
#include "platform_types.h"

namespace pulse::platform {

// The type of a socket address or option length.
using socket_length = int;

}  // namespace pulse::platform

#endif
