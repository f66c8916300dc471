// The trace writer (--trace FILE): a line for every datagram of a run.
#ifndef MEASURE_TRACE_H
#define MEASURE_TRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "buffered_file.h"
#include "platform.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Trace (--trace FILE): one line for every datagram a run sends or
// receives, with nanosecond times; the format is in docs/trace.md. Text
// collects in `buffer` and reaches the file in whole blocks, and at least
// about once a second, as the log's does.
struct TraceWriter {
    BufferedFile out;
    std::int64_t handed_at_ns = 0;  // trace clock at the last hand-off
    std::int64_t latest_ns = 0;     // the latest time written
    bool started = false;           // the header is written: a closing line belongs
};

// Datagram kinds of a trace line.
constexpr char trace_payload = 'P';
constexpr char trace_end_marker = 'E';
constexpr char trace_start_request = 'S';
constexpr char trace_other = 'X';  // dropped while the server waits for a start request

// One sent datagram: its kind, its number among those of its kind, its
// length, and the trace-clock time just before it was handed to the
// system. `next_look_ms` is how long the run will be busy before it
// records again, so collected text never waits much over a second.
void trace_sent(TraceWriter& trace, char kind, std::uint64_t number, std::size_t length,
                std::int64_t at_ns, std::uint32_t next_look_ms);

// One received datagram: as trace_sent, with `at_ns` read just after the
// receive returned, the system's arrival stamp (`arrival_ns`, realtime; -1
// for none) and the sender's address.
void trace_received(TraceWriter& trace, char kind, std::uint64_t number, long length,
                    std::int64_t at_ns, std::int64_t arrival_ns, const sockaddr_in& sender);

// How long a receive may wait before the collected text is due (ms), or -1
// (no limit) when nothing is collected; and the hand-off itself after such
// a wait, at trace-clock time `now_ns`.
int trace_wait_limit(const TraceWriter& trace);
void trace_hand_off(TraceWriter& trace, std::int64_t now_ns);

// Writes the closing line and closes the file. Returns false, after
// printing "Could not write trace file <name>: <reason>", when any of its
// text did not reach the file.
bool close_trace(TraceWriter& trace);

}  // namespace pulse

#endif
