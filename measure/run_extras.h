// The companion of the per-datagram loops: everything a run does between
// datagrams that is not the measurement itself. The loops ask it one
// question per wake-up; only when something is due does it do any work.
#ifndef MEASURE_RUN_EXTRAS_H
#define MEASURE_RUN_EXTRAS_H

#include <cstdint>

#include "due.h"
#include "endpoint.h"
#include "runs.h"

namespace pulse {

// What the companion of one loop keeps. Every moment it waits for is a
// `Due`; `due` is the nearest of them, so the loop's question is one
// comparison (and a look at the files' failure) while nothing is due.
struct RunExtras {
    RunLog* log = nullptr;
    TraceWriter* trace = nullptr;  // the log's trace, or none
    Endpoint* endpoint = nullptr;
    bool sending = false;
    bool progress = false;          // --verbose progress of a send or receive run
    std::uint32_t start_mark = 0;
    // How long the loop is busy between two of its questions (a send's
    // pause), so that collected text goes out before a second has passed
    // rather than after; at most a second.
    std::uint32_t busy_ms = 0;
    // How often a receive run must wake up anyway to notice a silence
    // (--verbose); 0: never. A console with text waiting for it is looked
    // at as often, whatever the loop.
    std::uint32_t look_ms = 0;
    Due text_due;  // the collected text of the log and the trace goes out
    Due due;       // the nearest of everything above
};

// Prepares the companion of a loop over `log` (and its trace) and
// `endpoint`, at tick `now`, right after the log's text was handed off.
// `progress_from`: the start mark of a send or receive run whose progress
// --verbose reports; nullptr for a loop that has none. Returns the wait
// limit of the loop's first receive (ms, -1 for none).
int begin_extras(RunExtras& extras, RunLog& log, Endpoint& endpoint, std::uint32_t now,
                 bool sending, std::uint32_t busy_ms, const std::uint32_t* progress_from);

// What serve_extras returns once the log or trace has lost text: the loop
// ends its run as lost.
constexpr int extras_lost = -1000;

// Does whatever is due at tick `now`: hands off the collected text, reports
// progress or a silence (`count` datagrams and `bytes` so far, the latest
// arrival at tick `last_heard`), looks at the console. Returns the next
// wait limit, or extras_lost when the log or trace has lost text.
int serve_extras(RunExtras& extras, std::uint32_t now, std::uint64_t count, std::uint64_t bytes,
                 std::uint32_t last_heard);

// The loop's one question per wake-up, at tick `now` it has just read (as
// serve_extras). Returns how long its next receive may wait (ms), -1 for
// no limit. While nothing is due this is a comparison and no call.
inline int extras_turn(RunExtras& extras, std::uint32_t now, std::uint64_t count,
                       std::uint64_t bytes, std::uint32_t last_heard) {
    if (reached(extras.due, now) || record_lost(*extras.log)) [[unlikely]]
        return serve_extras(extras, now, count, bytes, last_heard);
    return ms_until(extras.due, now);
}

// The loop is over at tick `now` and a long stretch without questions
// follows (the end-marker burst): the collected text goes out now. Ends
// false when it cannot.
bool finish_extras(RunExtras& extras, std::uint32_t now);

}  // namespace pulse

#endif
