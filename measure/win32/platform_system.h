// The system declarations of the platform layer on Windows; only the
// layer's own files include this. Windows Sockets 2 declares everything in
// <winsock2.h> and <ws2tcpip.h>, which platform_types.h already brings, and
// the interface names of zones in <netioapi.h> (the IP helper library).
#ifndef MEASURE_PLATFORM_SYSTEM_H
#define MEASURE_PLATFORM_SYSTEM_H

#include "platform_calls.h"
#include "platform_types.h"

// After the socket types, which it uses.
#include <iphlpapi.h>

#endif
