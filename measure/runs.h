// The measurement runs: the log of a run, the files that go with it, the
// send and receive loops and how a run ends.
#ifndef MEASURE_RUNS_H
#define MEASURE_RUNS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "allow.h"
#include "buffered_file.h"
#include "due.h"
#include "endpoint.h"
#include "numbers.h"
#include "trace.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Measurement runs

// The open log file of one run, locked against other runs for as long as it
// is open. Lines go to disk as CR LF, the form the records have always had,
// so the text is written in binary mode and the CR added here. Collected
// text reaches the file in whole blocks, and at least about once a second
// (the loops' companion hands it off), so a kill loses at most the last
// second.
struct RunLog {
    BufferedFile out;
    bool created = false;  // this run created the file
    bool begun = false;    // the header has been written
    // The run's trace (--trace), or none. It lives and ends with the log:
    // closing the log closes it, and a trace that cannot be written stops
    // the run as the log would.
    TraceWriter* trace = nullptr;
    // Served (--serve): the log stays open and locked from run to run; a
    // run that ends hands its record to the file instead of closing it,
    // and a log that cannot take it is left to the serving loop to end.
    bool serving = false;
    // A header has been written since the serving loop last cleared this:
    // tells a served run that failed with its record begun from one that
    // failed before.
    bool record_begun = false;
};

// How a run ended. The run has printed its message, if any; a single run
// has also closed its log and released its endpoint, a served one has
// handed its record to the file.
enum class RunEnd {
    complete,     // the record is complete
    failed,       // a send or receive failed; the record stays unfinished
    lost,         // the log or trace could not take the record
    interrupted,  // a stop was requested; the record is kept as far as it got
};

// The exit status that a run which ended so gives: exit_success,
// exit_failure, or 128 + the stop signal.
int run_status(RunEnd end);

// The longest that collected log text waits before it is handed to the file.
constexpr std::uint32_t log_hand_off_ms = 1000;

// Opens `name` for appending and locks it; nothing is written yet. On
// failure prints "Could not open log file <name>: <reason>" (the reason is
// "in use by another run" when another run holds the lock), releases
// `endpoint` if given and ends the process with exit_failure. A stop while
// the open waits (a FIFO without a reader) ends it as an interrupt.
void acquire_run_log(RunLog& log, const char* name, Endpoint* endpoint);

// Writes `header` to the acquired log (after a line end when an earlier
// record was cut off in the middle of a line), then flushes so that an
// unusable log is known before anything is sent. On failure prints the
// write message, releases `endpoint` if given and ends with exit_failure.
void begin_run_log(RunLog& log, const char* header, Endpoint* endpoint);

// acquire_run_log, then begin_run_log.
void open_run_log(RunLog& log, const char* name, const char* header, Endpoint* endpoint);

// True when the log, or the trace that goes with it, has lost text.
inline bool record_lost(const RunLog& log) {
    return log.out.write_error != 0 || (log.trace != nullptr && log.trace->out.write_error != 0);
}

// Ends the process after the log or its trace lost text: the record is
// closed (and the loss reported), the endpoint released if given,
// exit_failure.
[[noreturn]] void end_record_lost(RunLog& log, Endpoint* endpoint);

// Ends the process before the record has begun, after `message`: the trace
// is closed, the log too, and removed when this run created it; the
// endpoint is released; exit_failure.
[[noreturn]] void end_before_record(const char* message, RunLog& log, Endpoint* endpoint);

// Writes "Beginning Time: ", reads the tick (the start mark), writes the
// local calendar time as ctime renders it, flushes and returns the start
// mark. A write failure is reported as by open_run_log.
std::uint32_t write_start_time(RunLog& log, Endpoint* endpoint);

// Writes the decimal text of `delay` and one space.
void write_delay(RunLog& log, std::uint32_t delay);

// Writes `text`, storing each line feed as CR LF.
void write_log_text(RunLog& log, const char* text);

// Closes the log. Returns false, after printing
// "Could not write log file <name>: <reason>", when any of its text did not
// reach the file.
bool close_run_log(RunLog& log);

// The send run: `requested` payload datagrams of `payload` (length
// `payload_length`, NUL-terminated) to `destination`, each after a pause of
// the whole part of `pause` ms, the delay of each logged; then the burst and
// the summary. Returns how the run ended, never ending the process: a
// failure has printed its message; the log and endpoint are closed or, on
// a served log, kept (see RunEnd).
RunEnd send_run(Endpoint& endpoint, const sockaddr_in& destination, RunLog& log,
                std::uint32_t start_mark, std::int32_t requested, double pause,
                const char* payload, std::size_t payload_length);

// The receive run: every datagram from any sender is counted until the
// first end marker; arrival delays are logged from the second datagram on.
// Returns how the run ended, as send_run does.
RunEnd receive_run(Endpoint& endpoint, RunLog& log, std::uint32_t start_mark);

// The 99 end markers after the first one of a burst reach a served socket
// after its run has ended; they come from the stream's sender and within
// about the burst's second, which tells them from a new stream of no
// payload (a new client sends from a port of its own).
constexpr std::uint32_t stray_marker_ms = 3000;
struct StrayMarkers {
    bool armed = false;
    sockaddr_in sender{};
    Due until;
};

// A served upload run on the served `log`: waits for the first datagram
// that is not a stray end marker of the previous stream, then writes
// `header` and the start time and receives as receive_run does from that
// datagram on. Arms `stray` with the run's sender at its end. A run that
// fails while waiting begins no record.
RunEnd receive_served(Endpoint& endpoint, RunLog& log, const char* header, StrayMarkers& stray);

// The server's side of the download exchange: drops every datagram until a
// start request arrives and stores its sender in `sender`; returns
// RunEnd::complete then. With `limiter`, a start request beyond its
// source's limit is dropped too (the first one said on standard error).
RunEnd wait_for_start(Endpoint& endpoint, RunLog& log, sockaddr_in& sender,
                      StartLimiter* limiter = nullptr);

// Ends the process after a failure: prints `message`, closes `log` (if
// given; a lost record is reported too), releases the endpoint (if given),
// exit_failure.
[[noreturn]] void end_with_failure(const char* message, Endpoint* endpoint, RunLog* log);

// Ends the process after a stop signal: the record written so far goes to
// the file, the endpoint is released, exit status 128 + the signal. When
// the record cannot be written in full, the write message is printed and
// the status is exit_failure instead: the interrupt lost data.
[[noreturn]] void end_interrupted(Endpoint* endpoint, RunLog* log);

// ---------------------------------------------------------------------------
// The run's trace

// Opens the trace file once `log` is acquired and attaches it to the log;
// nothing is written yet. A trace holds one run, so the file is emptied,
// but only once this run holds its lock: a file that is one of the log
// files of this folder (by any path), or that another run holds, is
// refused and left as it is. On failure prints "Could not open trace file
// <name>: <reason>" and ends the process before the record
// (end_before_record). A stop while the open waits (a FIFO without a
// reader) ends it as an interrupt.
void open_trace(TraceWriter& trace, const char* name, RunLog& log, Endpoint* endpoint);

// Begins the trace once the endpoint is bound: asks for the system's
// arrival stamps, then writes the header line (program,
// mode, side, clocks, begin time, local address) and hands it to the file.
// A write failure prints "Could not write trace file <name>: <reason>" and
// ends the process as end_before_record does.
void start_trace(TraceWriter& trace, Endpoint& endpoint, RunLog& log, const char* program,
                 const char* mode, bool receiving);

// The end-marker burst: 100 rounds of a 10 ms pause and one end marker. A
// failed send releases the endpoint at once and makes no further call on
// the socket; the remaining rounds still pause. Returns false when a stop
// was requested during the burst. With `trace`, each end marker sent gets
// its line.
bool send_end_markers(Endpoint& endpoint, const sockaddr_in& destination,
                      TraceWriter* trace = nullptr);

}  // namespace pulse

#endif
