// The platform layer's own calls that every system's layer provides; only
// the layer's files include this, through their system's platform_system.h.
#ifndef MEASURE_PLATFORM_CALLS_H
#define MEASURE_PLATFORM_CALLS_H

namespace pulse::platform {

// Why the latest gethostbyname found nothing.
const char* host_lookup_reason();

// Reads the host's own name into `name`, zeroed first so an unreadable
// name is never looked up as garbage. False (and the reason noted for
// host_lookup_error) when there is none.
bool host_name(char (&name)[256]);

// Keeps `text` as the reason host_lookup_error gives.
void note_lookup_error(const char* text);

// Brackets a call that no stop request can cut short (the resolver retries
// a silent name server for many seconds and takes no notice of an
// interrupt): a stop requested before or during it ends the process at
// once with 128 + the signal.
void begin_unstoppable_call();
void end_unstoppable_call();

}  // namespace pulse::platform

#endif
