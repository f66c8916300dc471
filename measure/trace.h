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
// collects in `out` and reaches the file in whole blocks, and at least
// about once a second together with the log's (the loops' companion hands
// both off).
struct TraceWriter {
    BufferedFile out;
    bool started = false;  // the header is written: a closing line belongs
};

// Datagram kinds of a trace line.
constexpr char trace_payload = 'P';
constexpr char trace_end_marker = 'E';
constexpr char trace_start_request = 'S';
constexpr char trace_other = 'X';  // dropped while the server waits for a start request

// One sent datagram: its kind, its number among those of its kind, its
// length, and the trace-clock time just before it was handed to the
// system.
void trace_sent(TraceWriter& trace, char kind, std::uint64_t number, std::size_t length,
                std::int64_t at_ns);

// One received datagram: as trace_sent, with `at_ns` read just after the
// receive returned, the system's arrival stamp (`arrival_ns`, realtime; -1
// for none) and the sender's address.
void trace_received(TraceWriter& trace, char kind, std::uint64_t number, long length,
                    std::int64_t at_ns, std::int64_t arrival_ns, const platform::Address& sender);

// Writes the closing line and closes the file. Returns false, after
// printing "Could not write trace file <name>: <reason>", when any of its
// text did not reach the file.
bool close_trace(TraceWriter& trace);

}  // namespace pulse

#endif
