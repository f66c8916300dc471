// The stop request inside the Windows platform layer: its value and the
// event that ends a pause at once. Only the layer's own files include this.
#ifndef MEASURE_PLATFORM_STOP_H
#define MEASURE_PLATFORM_STOP_H

#include <atomic>

#include "platform_types.h"

namespace pulse::platform {

// Interrupts arrive on a thread of their own, so the request is an atomic
// value (the signal number it stands for, 0 while none) plus an event that
// ends any pause at once (none before install_stop_handlers).
extern std::atomic<int> stop_signal;
extern HANDLE stop_event;

}  // namespace pulse::platform

#endif
