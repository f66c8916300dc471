// The system declarations of the platform layer on Windows; only the
// layer's own files include this. Windows Sockets 1.1 declares everything
// in <winsock.h>, which platform_types.h already brings.
#ifndef MEASURE_PLATFORM_SYSTEM_H
#define MEASURE_PLATFORM_SYSTEM_H

#include "platform_types.h"

// Why the latest gethostbyname found nothing.
const char* host_lookup_reason();

// The type of a socket address or option length.
using socket_length = int;

#endif
