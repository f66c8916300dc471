// The system declarations of the platform layer on POSIX systems; only the
// layer's own files include this.
#ifndef MEASURE_PLATFORM_SYSTEM_H
#define MEASURE_PLATFORM_SYSTEM_H

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_types.h"

namespace pulse::platform {

// Why the latest gethostbyname found nothing.
const char* host_lookup_reason();

// Reads the host's own name into `name`, zeroed first so an unreadable
// name is never looked up as garbage. False (and the reason noted for
// host_lookup_error) when there is none.
bool host_name(char (&name)[256]);

// Keeps `text` as the reason host_lookup_error gives.
void note_lookup_error(const char* text);

// The type of a socket address or option length.
using socket_length = socklen_t;

// Brackets a call that no stop request can cut short (the resolver retries
// a silent name server for many seconds and takes no notice of an
// interrupt): a stop requested before or during it ends the process at
// once with 128 + the signal.
void begin_unstoppable_call();
void end_unstoppable_call();

}  // namespace pulse::platform

#endif
