// The system declarations of the platform layer on POSIX systems; only the
// layer's own files include this.
#ifndef MEASURE_PLATFORM_SYSTEM_H
#define MEASURE_PLATFORM_SYSTEM_H

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_calls.h"
#include "platform_types.h"

#endif
