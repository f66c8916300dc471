// The platform layer on Windows: the multimedia timer's millisecond tick,
// the performance counter and the pause.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <cstdlib>

#include <mmsystem.h>

namespace pulse::platform {

namespace {

void end_fine_timer() { timeEndPeriod(1); }

}  // namespace

bool pause_ms(std::uint32_t ms) {
    if (ms == 0) return stop_signal.load() == 0;
    // Waiting on the stop event has the granularity of Sleep, and an
    // interrupt ends it at once.
    if (stop_event == nullptr) {
        Sleep(ms);
        return stop_signal.load() == 0;
    }
    return WaitForSingleObject(stop_event, ms) == WAIT_TIMEOUT && stop_signal.load() == 0;
}

std::uint32_t tick_ms() { return timeGetTime(); }

const char trace_clock_name[] = "QueryPerformanceCounter";

std::int64_t clock_ns() {
    // The counter's frequency is fixed at boot; split into whole seconds and
    // the rest so that the product never overflows.
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t count = static_cast<std::int64_t>(now.QuadPart);
    return count / frequency * 1000000000 + count % frequency * 1000000000 / frequency;
}

std::int64_t realtime_ns() {
    // FILETIME counts 100 ns steps since 1601; 1970 is 11644473600 s later.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t steps = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) |
                               static_cast<std::int64_t>(now.dwLowDateTime);
    return (steps - 116444736000000000LL) * 100;
}

void request_fine_timer() {
    // Without it a 1 ms pause lasts up to a whole scheduler tick (about
    // 15.6 ms) and the tick advances in such steps too. atexit releases it
    // on every way the process ends by itself: return from main, exit after
    // a failure, and exit after an interrupt.
    static bool requested = false;
    if (requested) return;
    if (timeBeginPeriod(1) == TIMERR_NOERROR) {
        requested = true;
        std::atexit(end_fine_timer);
    }
}

}  // namespace pulse::platform
