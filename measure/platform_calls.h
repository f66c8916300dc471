// The platform layer's own calls that every system's layer provides; only
// the layer's files include this, through their system's platform_system.h.
#ifndef MEASURE_PLATFORM_CALLS_H
#define MEASURE_PLATFORM_CALLS_H

namespace pulse::platform {

// Why the latest gethostbyname found nothing.
const char* host_lookup_reason();

// Brackets a call that no stop request can cut short (the resolver retries
// a silent name server for many seconds and takes no notice of an
// interrupt): a stop requested before or during it ends the process at
// once with 128 + the signal.
void begin_unstoppable_call();
void end_unstoppable_call();

}  // namespace pulse::platform

#endif
