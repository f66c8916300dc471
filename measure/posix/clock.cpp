// The platform layer on POSIX systems: the clocks and the pause.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <algorithm>
#include <ctime>

#if PULSE_HAVE_PR_SET_TIMERSLACK
#include <sys/prctl.h>
#endif

namespace pulse::platform {

namespace {

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long before its deadline a pause stops sleeping and starts watching
// the clock. A sleeping thread wakes up late by a varying amount (timer
// slack, interrupt and scheduling latency: tens to hundreds of µs); waking
// early by about that much and spinning the rest makes the pause last its
// length instead of its length plus the wake-up. The lead follows the
// observed lateness to roughly its 95th percentile: most wake-ups then
// land before the deadline, while the spin, which costs CPU, stays short.
// The lead never exceeds a tenth of the pause nor max_lead_ns: a wake-up
// later than that comes from the machine being busy (the thread waited for
// a processor), which spinning cannot mend, so a burst of such wake-ups
// must not turn a pause into a busy wait.
constexpr std::int64_t min_lead_ns = 20000;
constexpr std::int64_t max_lead_ns = 150000;
constexpr std::int64_t lead_up_ns = 19000;  // a late wake-up moves the lead up 19 steps...
constexpr std::int64_t lead_down_ns = 1000; // ...an early one down 1: the 95th percentile
std::int64_t wake_lead_ns = 100000;

}  // namespace

bool pause_ms(std::uint32_t ms) {
    if (ms == 0) return stop_signal == 0;
    const std::int64_t length = static_cast<std::int64_t>(ms) * 1000000;
    const std::int64_t deadline = monotonic_ns() + length;
    const std::int64_t max_lead = std::min(length / 10, max_lead_ns);
    const std::int64_t lead = std::min(std::max(wake_lead_ns, min_lead_ns), max_lead);
    const std::int64_t wake = deadline - lead;
    for (;;) {
        const std::int64_t left = wake - monotonic_ns();
        if (left <= 0) break;
        timespec span{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (!wait_unless_stopped(-1, &span)) return false;
    }
    const std::int64_t late = monotonic_ns() - wake;
    wake_lead_ns = late > lead ? std::min(lead + lead_up_ns, max_lead)
                               : std::max(lead - lead_down_ns, min_lead_ns);
    // The spin looks at the stop flag on every turn, so an interrupt still
    // ends the pause at once.
    while (monotonic_ns() < deadline)
        if (stop_signal != 0) return false;
    return true;
}

std::uint32_t tick_ms() {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(monotonic_ns()) / 1000000);
}

const char trace_clock_name[] = "CLOCK_MONOTONIC";

std::int64_t clock_ns() { return monotonic_ns(); }

std::int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void request_fine_timer() {
#if PULSE_HAVE_PR_SET_TIMERSLACK
    // The default timer slack lets the kernel defer a wake-up by up to 50 µs
    // to batch timers, which adds straight to every pause.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    // Elsewhere there is no such request: the pause's early wake-up and
    // spin absorb what the system defers.
}

}  // namespace pulse::platform
