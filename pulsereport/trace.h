// The traces that pulsehub and pulsetap write with --trace, and the figures
// in microseconds they allow: one-way delay, spacing, delay variation, and
// which send each arrival was when datagrams were lost. The format is
// described in docs/trace.md.
#ifndef PULSEREPORT_TRACE_H
#define PULSEREPORT_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One trace file: its header and the payload datagrams of its run. Times are
// realtime nanoseconds since 1970 (the trace clock plus the header's offset;
// an arrival is the kernel's stamp when the line has one), so a sender's and
// a receiver's trace meet on one clock.
struct TraceRead {
    std::string path;
    std::string program, mode, side, clock, arrival, local, begin;
    std::int64_t offset_ns = 0;      // realtime minus trace clock at the begin
    bool ended = false;              // the end line is there
    std::int64_t end_offset_ns = 0;  // its offset, when ended
    bool sender = false;             // side=send
    std::vector<std::int64_t> times;      // per payload: send time or arrival, realtime ns
    std::vector<std::int64_t> user_lag;   // receiver: program's reading minus kernel stamp, ns
    std::uint64_t payload_bytes = 0;
    std::uint64_t kernel_stamps = 0;      // payload lines that had one
    std::string error;                    // set when the file is unusable
};

// Reads a trace. Returns false with `error` naming the file, the line and
// what was wrong there.
bool read_trace(const std::string& path, TraceRead& trace);
bool read_trace_stream(std::FILE* file, const std::string& name, TraceRead& trace);

// Order statistics in microseconds.
struct MicroSummary {
    std::uint64_t count = 0;
    double min = 0, mean = 0, median = 0, p95 = 0, p99 = 0, max = 0, stddev = 0;
};

enum class TraceAlignment {
    exact,     // as many arrived as were sent: arrival k is send k
    inferred,  // loss or extras: each arrival paired with the send that keeps the delay steadiest
    none,      // nothing arrived
};

struct TraceMeasurement {
    std::string direction;  // "download" / "upload"
    std::string sender_path, receiver_path;
    std::string sender_begin, receiver_begin;
    std::string arrival_source;  // "kernel" or "user"
    std::uint64_t sent = 0, received = 0;
    std::uint64_t sent_bytes = 0, received_bytes = 0;
    std::uint64_t lost = 0, extra = 0;
    double loss_percent = 0;
    bool has_send_rate = false, has_receive_rate = false;
    double send_datagrams_per_s = 0, receive_datagrams_per_s = 0;
    MicroSummary send_spacing, arrival_spacing;
    TraceAlignment alignment = TraceAlignment::none;
    std::uint64_t paired = 0;  // arrivals paired with a send
    std::uint64_t gaps = 0;    // runs of sends with no arrival between paired ones
    MicroSummary one_way;      // arrival minus send
    MicroSummary d;            // arrival spacing minus send spacing of paired neighbours (IPDV)
    double jitter = 0;         // RFC 3550 over D
    double mean_abs_d = 0;
    MicroSummary pdv;          // one-way delay minus its minimum
    MicroSummary wake;         // receiver: program's reading minus the kernel stamp
    bool clock_stepped = false;  // a realtime clock was set during a run
    // Per paired arrival: the send's index (0-based), the arrival and send
    // times (ns) for the rows and the picture.
    std::vector<std::uint64_t> send_index;
    std::vector<std::int64_t> send_ns, arrival_ns;
    std::vector<std::string> notes;
};

// Pairs a sender's trace with its receiver's and computes every figure.
// Returns false with `error` when the two do not belong together.
bool measure_traces(const TraceRead& sender, const TraceRead& receiver, TraceMeasurement& m,
                    std::string& error);

// The pairing under loss, on its own (exposed for tests): for `arrivals`
// (in order) out of `sends` (in order), the index of the send each arrival
// was. Never pairs an arrival with an earlier send than the arrival before
// it, keeps every pairing possible for the arrivals still to come, and
// among those chooses the send whose one-way delay is closest to the one
// the arrivals before it predict (the last delay and its smoothed trend
// per send). The first arrival is taken for the first send.
std::vector<std::uint64_t> pair_arrivals(const std::vector<std::int64_t>& sends,
                                         const std::vector<std::int64_t>& arrivals);

std::string render_trace_text(const std::vector<TraceMeasurement>& measurements);
// The JSON array of the measurements (the value of the report's "traces").
std::string render_trace_json_array(const std::vector<TraceMeasurement>& measurements);
std::string render_trace_svg(const std::vector<TraceMeasurement>& measurements);
bool write_trace_csv(std::FILE* out, const std::vector<TraceMeasurement>& measurements);

// The name a run's trace has beside its log when the runs used the default
// names: the log's name with ".txt" replaced by ".trace".
std::string default_trace_name(const std::string& log_path);

#endif
