// Stage 1, parse (traces): a trace file that pulsehub or pulsetap wrote
// with --trace, read as one record of its run.
//
// Contract: a trace gives its delays in whole microseconds through the
// same LogRecord counters a log gives them in milliseconds: the record's
// times (delays, LogRecord::elapsed_ticks) are then microseconds, which the
// Measurement states in its ticks_per_ms.
#ifndef PULSEREPORT_TRACE_H
#define PULSEREPORT_TRACE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "parse.h"

namespace pulse::report {

// A trace that pulsehub or pulsetap wrote with --trace (its format is in
// docs/trace.md), read as a record of one run: its own side's payload
// lines give the delays, in whole microseconds, from the sending program's
// send times or the receiving host's arrival stamps. A trace with its end
// line is complete, with the datagrams and bytes of its lines and an
// elapsed time in microseconds; a trace without it was cut off and is
// like an unfinished record.
struct TraceFile {
    std::string name;
    std::FILE* file = nullptr;
    long body = -1;  // offset of the first line after the header
    // From the header.
    LogKind kind = LogKind::server_download;
    bool receiving = false;
    bool kernel_arrivals = false;  // arrival=kernel-realtime
    std::string begin;
    std::int64_t begin_clock_ns = 0;
    std::int64_t offset_ns = 0;  // realtime minus trace clock
    std::optional<IpAddress> local;  // the address the program bound
    // Reading.
    std::uint64_t line = 0;  // lines read
    char text[256];
    std::size_t text_length = 0;
    int read_error = 0;
    // Nothing more to read once it is not `reading`: `ended` at the end
    // line, `stopped` at the file's end or damage.
    enum class State { reading, ended, stopped };
    State state = State::reading;
    std::uint64_t payloads = 0, bytes = 0;
    std::int64_t last_ticks = 0;  // the latest payload's time, in microseconds
    // pulsehub's download: the start request's time, from which its log's
    // record counts (its start mark is taken when the request arrives).
    std::optional<std::int64_t> start_ticks;
    std::optional<std::int64_t> end_marker_ticks;  // the first end marker's
    std::uint64_t backwards = 0;  // arrival stamps earlier than the one before
    std::string error;            // why the file cannot be read
};

// Opens a trace and reads its header. False with `trace.error` set when it
// cannot be opened or is no trace.
bool open_trace_file(const std::string& path, TraceFile& trace);
void close_trace_file(TraceFile& trace);
// Back to the first line after the header, for another reading; false with
// `trace.error` set when the file cannot seek (a pipe).
bool rewind_trace_file(TraceFile& trace);
// Up to `room` delays (microseconds) into `out`, counted into `record` as
// read_delays counts a log's; 0 once they are over.
std::size_t read_trace_delays(TraceFile& trace, LogRecord& record, std::uint32_t* out, std::size_t room);
// Reads the rest of the trace and fills the rest of `record` (its kind, begin,
// the client's address and, when complete, the summary).
void finish_trace(TraceFile& trace, LogRecord& record);
// Where a run's trace lies beside its log under the default names: the
// log's name with ".txt" replaced by ".trace".
std::string default_trace_name(const std::string& log_path);

}  // namespace pulse::report

#endif
