// Moments on the millisecond tick by which work between datagrams falls
// due: the hand-off of collected text, a progress report, a look at the
// console. Every such moment is kept in this one form, so the loops never
// mix units or clocks when they choose how long to wait.
#ifndef MEASURE_DUE_H
#define MEASURE_DUE_H

#include <cstdint>

namespace pulse {

// A moment of the millisecond tick. The tick wraps every 2^32 ms, so two
// moments compare by their signed distance; that is right for any two
// less than about 24 days apart, far more than any wait of a run.
struct Due {
    std::uint32_t tick = 0;
};

// The moment `ms` after tick `now`.
constexpr Due due_after(std::uint32_t now, std::uint32_t ms) { return Due{now + ms}; }

// True once tick `now` has reached `due`.
constexpr bool reached(Due due, std::uint32_t now) {
    return static_cast<std::int32_t>(now - due.tick) >= 0;
}

// Whole milliseconds from tick `now` until `due`, 0 once it is reached: the
// form a receive takes as its wait limit.
constexpr int ms_until(Due due, std::uint32_t now) {
    return reached(due, now) ? 0 : static_cast<int>(due.tick - now);
}

// The earlier of two moments.
constexpr Due earlier(Due a, Due b) {
    return static_cast<std::int32_t>(a.tick - b.tick) <= 0 ? a : b;
}

}  // namespace pulse

#endif
