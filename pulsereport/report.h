// pulsereport: reads the log records that pulsehub and pulsetap append,
// pairs the sending side of a measurement with its receiving side, and says
// how much was lost and how the spacing of the stream changed on the way.
//
// The library is split the way the data flows: parse.cpp turns a log file
// into records, stats.cpp turns a pair of records into figures, render.cpp
// writes those figures as text, JSON, CSV or SVG.
#ifndef PULSEREPORT_REPORT_H
#define PULSEREPORT_REPORT_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace pulse::report {

// ---------------------------------------------------------------------------
// Log records

// Which program and mode wrote a log; a file's first header tells it.
enum class LogKind { server_download, server_upload, client_download, client_upload };

enum class Direction { download, upload };

Direction direction_of(LogKind kind);
// The sending side writes one delay per datagram sent; the receiving side
// one per datagram after the first that arrived.
bool is_sender(LogKind kind);
const char* direction_name(Direction direction);  // "download", "upload"
const char* program_name(LogKind kind);           // "pulsehub", "pulsetap"
const char* role_name(LogKind kind);              // "sender", "receiver"
const char* default_log_name(LogKind kind);       // "serverlogdown.txt", ...

// One record of a log file, with whatever it holds. A record is complete
// when its summary is all there; a run that failed or was interrupted
// leaves it unfinished wherever it stopped. A record in which something
// does not fit the layout (a number cut short, another run's bytes in the
// middle) is damaged: it keeps what was read before the fault, and the
// reader goes on at the next header.
struct LogRecord {
    LogKind kind = LogKind::server_download;
    std::uint64_t index = 0;  // 1-based within its file
    std::uint64_t line = 0;   // line of its header
    bool has_address = false;
    unsigned char client_address[4] = {0, 0, 0, 0};
    bool has_begin = false;
    std::string begin_time;   // as the C runtime rendered it; may be empty
    bool has_delay_line = false;
    std::uint64_t delay_count = 0;
    std::uint64_t delay_sum = 0;       // of all its delay values, in ms
    std::uint32_t first_delay = 0;     // when delay_count > 0
    std::uint64_t delay_offset = 0;    // byte offset of its first delay value
    std::uint64_t delay_line = 0;      // line of its delay values
    // Only read_log fills this, for the record that was asked for (tests and
    // tools); the report itself reads delays as a stream and never holds them.
    std::vector<std::uint32_t> delays;
    bool has_elapsed = false;
    std::uint64_t elapsed_ms = 0;  // microseconds when read from a trace
    bool has_datagrams = false;
    std::uint64_t datagrams = 0;
    bool has_bytes = false;
    std::uint64_t bytes = 0;
    bool damaged = false;
    std::string damage;  // "<file>:<line>: what did not fit", when damaged
    // The summary is all there but cannot be this record's (its counts
    // disagree with its delays): the record is damaged, and not complete.
    bool summary_damaged = false;

    bool complete() const { return has_bytes && !summary_damaged; }
};

// An open log file read forward with one fixed buffer, so that a file of
// any size costs the same memory. A stream that cannot seek (a pipe) is
// copied to a temporary file while it is read, so that a record can be read
// again without reading the input twice.
struct LogFile {
    std::string name;
    std::FILE* file = nullptr;
    bool owned = false;            // opened here, closed by close_log
    std::FILE* spool = nullptr;    // the copy of a stream that cannot seek
    bool spooling = false;
    std::uint64_t base = 0;        // file offset of buffer[0]
    std::size_t pos = 0, length = 0;
    int read_error = 0;
    bool at_end = false;           // the input is exhausted
    // Parser state.
    std::uint64_t line = 1;        // line being read next
    std::uint64_t current = 1;     // line of the text just read
    std::uint64_t line_offset = 0;
    char text[512];
    std::size_t text_length = 0;
    bool has_kind = false;
    LogKind kind = LogKind::server_download;
    std::uint64_t record_count = 0;
    int stage = 0;                 // where within a record the reader stands (parse.cpp)
    int expect = 0;
    bool pending = false;          // the next record's header has been read
    LogKind pending_kind = LogKind::server_download;
    std::uint64_t pending_line = 0;
    bool replay = false;           // reading a record's delays again
    std::uint64_t replay_left = 0;
    std::string error;             // why the file cannot be read at all
    char buffer[1 << 16];
};

// Opens `path` for reading. Returns false with `log.error` set when it
// cannot be opened. `log` must stay where it is until close_log.
bool open_log(const std::string& path, LogFile& log);
// The same over an open stream; `name` is used in messages. Not closed by
// close_log.
bool open_log_stream(std::FILE* file, const std::string& name, LogFile& log);
void close_log(LogFile& log);

enum class NextRecord { record, end, failed };

// Reads the next record's head (header, client address, begin time) and
// leaves the reader at its first delay value. `end` after the last record;
// `failed` with `log.error` set when the file cannot be read or is no log
// (its first line is not a record header). The record's summary is read
// by finish_record.
NextRecord next_record(LogFile& log, LogRecord& record);

// Up to `room` delay values of the current record into `out`; 0 once its
// delays are over (or it has none). Counts them into `record`.
std::size_t read_delays(LogFile& log, LogRecord& record, std::uint32_t* out, std::size_t room);

// Reads whatever is left of the current record: its remaining delays
// (counted, not kept) and its summary. Damage is noted in `record`.
void finish_record(LogFile& log, LogRecord& record);

// Goes back to the first delay value of `record` (read before from this
// file) so that read_delays gives its delays again, exactly
// record.delay_count of them. False with `log.error` set on failure.
bool reread_delays(LogFile& log, const LogRecord& record);

// What reading one log file gave. `error` is empty on success; otherwise it
// names the file, the line and what was wrong.
struct LogScan {
    std::string path;
    bool has_kind = false;
    LogKind kind = LogKind::server_download;
    std::uint64_t record_count = 0;
    bool found = false;
    LogRecord chosen;                // with its delays, when `found`
    std::vector<LogRecord> listing;  // every record without delays, when asked
    std::string error;
};

// Reads `path` from start to end; keeps the delays of record `which` only
// (1-based; negative counts from the end, -1 is the last; 0 keeps none, for
// a listing). With `list`, every record's summary is collected as well.
// Returns false with `scan.error` set when the file cannot be read, is no
// log, or has no such record. Damaged records are listed as such.
bool read_log(const std::string& path, std::int64_t which, bool list, LogScan& scan);
bool read_log_stream(std::FILE* file, const std::string& name, std::int64_t which, bool list,
                     LogScan& scan);

// ---------------------------------------------------------------------------
// Traces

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
    bool has_local = false;
    unsigned char local[4] = {0, 0, 0, 0};
    // Reading.
    std::uint64_t line = 0;  // lines read
    char text[256];
    std::size_t text_length = 0;
    int read_error = 0;
    bool done = false;   // nothing more to read: the end line, the file's end or damage
    bool ended = false;  // the end line was read
    std::uint64_t payloads = 0, bytes = 0;
    std::int64_t last_ticks = 0;  // the latest payload's time, in microseconds
    // pulsehub's download: the start request's time, from which its log's
    // record counts (its start mark is taken when the request arrives).
    bool has_start = false;
    std::int64_t start_ticks = 0;
    bool has_end_marker = false;
    std::int64_t end_marker_ticks = 0;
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

// ---------------------------------------------------------------------------
// Figures

// Order statistics of a sequence of values. Percentiles interpolate
// linearly between the two nearest ranks (the median of 1 2 3 4 is 2.5);
// the standard deviation is that of the whole population.
struct Summary {
    std::uint64_t count = 0;
    double min = 0, mean = 0, median = 0, p95 = 0, p99 = 0, max = 0, stddev = 0;
};

// Reorders `values` (it is used as scratch space).
Summary summarize(std::vector<double>& values);

// The p-th percentile (0..100) of `values`, which may be reordered.
double percentile(std::vector<double>& values, double p);
// Several at once, into `out` (one per entry of `ps`).
void percentiles(std::vector<double>& values, std::initializer_list<double> ps, double* out);

// Counts of whole numbers: exact order statistics whose memory follows the
// spread of the values, not how many there are. Values within a window
// (up to `dense_limit` wide) are counted in an array; rarer far values in a
// sorted map.
struct Histogram {
    static constexpr std::size_t dense_limit = std::size_t(1) << 18;
    std::int64_t base = 0;
    std::vector<std::uint64_t> dense;
    std::map<std::int64_t, std::uint64_t> sparse;
    std::uint64_t count = 0;
};

void add_far(Histogram& h, std::int64_t value);
inline void add(Histogram& h, std::int64_t value) {
    const std::uint64_t at = static_cast<std::uint64_t>(value - h.base);
    if (at < h.dense.size()) {
        ++h.dense[at];
        ++h.count;
    } else {
        add_far(h, value);
    }
}
// Calls `each(value, count)` for every value counted, in ascending order.
template <typename F>
void for_each_count(const Histogram& h, F each) {
    auto it = h.sparse.begin();
    for (; it != h.sparse.end() && it->first < h.base; ++it) each(it->first, it->second);
    for (std::size_t i = 0; i < h.dense.size(); ++i)
        if (h.dense[i] != 0) each(h.base + static_cast<std::int64_t>(i), h.dense[i]);
    for (; it != h.sparse.end(); ++it) each(it->first, it->second);
}
// The summary of the values counted, each multiplied by `unit`.
Summary summarize(const Histogram& h, double unit = 1);

// How the two delay sequences were lined up.
enum class Alignment {
    exact,     // as many arrived as were sent: delay k of the one is delay k of the other
    inferred,  // loss, or an unfinished record: which sends arrived is inferred from the times
    none,      // no alignment the data supports, or fewer than two datagrams arrived
};

// A time span in clock ticks is off by less than one tick (each end is read
// from the clock, which counts whole ticks); a rate over it is given only
// when that keeps it within 10 %: over at least this many ticks.
constexpr std::uint64_t least_rate_ticks = 10;

// Where a rate came from: the side's own record, or (when the record's
// millisecond times are too short to give it) the trace of the same run.
enum class RateSource { none, record, trace };

struct SideFigures {
    // Over the elapsed time: needs the summary and an elapsed time of at
    // least least_rate_ticks.
    bool has_rate = false;
    RateSource rate_source = RateSource::none;
    double datagrams_per_s = 0;
    double bits_per_s = 0;          // of the payload (the datagrams' bytes as logged)
    double ip_bits_per_s = 0;       // with 28 bytes of IPv4 and UDP header per datagram
    std::string rate_reason;        // why there is none, when a complete record has none
    // Over the stream itself, from the first datagram to the last (the
    // sender's sends, the receiver's arrivals): the receiver's elapsed time
    // holds its waits before and after the stream, this does not. Needs the
    // summary, two datagrams and a span of at least least_rate_ticks.
    bool has_stream_rate = false;
    RateSource stream_rate_source = RateSource::none;
    double stream_datagrams_per_s = 0;
    double stream_bits_per_s = 0;
    std::string stream_rate_reason;
    bool has_payload_size = false;  // needs the summary and at least one datagram
    double payload_size = 0;
    Summary spacing;
};

// One series of a picture against time, bounded whatever its length: each
// point while there are few, else the range and mean per pixel column.
struct Series {
    struct Point {
        double x, y;
    };
    struct Column {
        double low = 0, high = 0, sum = 0;
        std::uint64_t count = 0;
    };
    double span = 1;                 // the x range, [0, span]
    std::size_t point_limit = 0;     // points kept up to this many
    std::vector<Point> points;
    std::vector<Column> columns;
    std::uint64_t count = 0;
};

// What the picture needs, gathered while the delays stream by.
struct PictureData {
    bool wanted = false;
    double span_ms = 0;  // time from the first datagram to the last, on either side (in ticks)
    Series sent, received, d;
    Histogram sent_counts, received_counts;
    std::vector<std::uint64_t> lost_per_column;  // inferred losses, by the sender's time
};

struct Measurement {
    Direction direction = Direction::download;
    // Every time figure is in ticks of this many per millisecond: 1 from
    // the logs, 1000 (microseconds) from traces, whose paths then stand
    // for the records'.
    std::uint32_t ticks_per_ms = 1;
    std::string sender_path, receiver_path;
    LogRecord sender, receiver;
    SideFigures sent, received;

    // Loss, known only when both records are complete.
    bool loss_known = false;
    bool more_received = false;  // foreign senders or duplicates
    std::uint64_t lost = 0;      // when !more_received
    std::uint64_t extra = 0;     // when more_received
    bool has_loss_percent = false;
    double loss_percent = 0;
    // Where datagrams were lost, as runs of the sender's 1-based numbers,
    // when the alignment tells (has_loss_runs): none for the exact one, the
    // first run_limit (align.h) of an inferred one.
    bool has_loss_runs = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> loss_runs;
    std::uint64_t loss_runs_total = 0;

    // How sure an inferred alignment is (inference_done): how many of its
    // loss runs could as well lie elsewhere (the next best alignment costs
    // less than a millisecond more), and the least such margin in ms
    // (infinity without a run).
    bool inference_done = false;
    std::uint64_t uncertain_loss_runs = 0;
    double least_margin_ms = 0;

    // Delay variation. D belongs to each arrival after the first that the
    // alignment pairs with a send.
    Alignment alignment = Alignment::none;
    double reference_spacing = 0;  // the sender's median spacing, which prices losses at the ends
    std::uint64_t d_count = 0;
    Summary d_summary;
    double jitter = 0;       // RFC 3550 interarrival jitter after the last D
    double mean_abs_d = 0;   // mean of |D|
    double ipdv_p50 = 0, ipdv_p95 = 0, ipdv_p99 = 0;
    double pdv_p50 = 0, pdv_p95 = 0, pdv_p99 = 0;

    PictureData picture;             // when asked for
    std::vector<std::string> notes;  // plain sentences for the reader
};

// Where the per-datagram rows go while a pair is read, and the picture.
struct PairOutputs {
    std::FILE* csv = nullptr;  // rows appended here when set
    bool csv_failed = false;
    bool picture = false;
};

// The figures of the record pair at which `sender` and `receiver` stand
// (both just past next_record), reading them side by side to their ends:
// every delay is read once. The pairing assumed is the exact one (arrival
// k+1 with send k+1); when the summaries then show that it does not hold,
// the caller goes back (reread_delays) and calls measure_again.
Measurement measure_records(LogFile& sender_log, LogRecord& sender, LogFile& receiver_log,
                            LogRecord& receiver);

// Reads a pair whose records were read before once more, now with the
// alignment their summaries call for, the CSV rows and the picture.
// False with an error in the log when a file cannot be read again.
bool measure_again(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs);

// True when the figures of `m` (read under the exact pairing) stand as
// they are, and no second reading is needed for the alignment.
bool alignment_settled(const Measurement& m);

// The first reading of a pair of records that were read before (their
// files have gone on since).
Measurement measure_read_before(LogFile& sender_log, const LogRecord& sender, LogFile& receiver_log,
                                const LogRecord& receiver);

// What to report of a pair of log files.
struct PairRequest {
    std::int64_t record = -1;  // as --record: N-th, or from the end; 0 for every pair
    PairOutputs outputs;       // for the pair asked for
};

// Reads the sender's and the receiver's log (in either order; their
// headers tell which is which) side by side, and appends to `out` the
// figures of the record pair asked for, or of every pair (record i with
// record i). False with `error` set when a file cannot be read or holds no
// such record, or the files are no pair. A failed write of the rows is
// told by request.outputs.csv_failed.
bool report_logs(LogFile& first, LogFile& second, PairRequest& request,
                 std::vector<Measurement>& out, std::string& error);

// Where the log records' millisecond times are too short to give a rate
// and the traces of the same run (the same counts) give one, the log's
// figures take the traces' rate, marked as such.
void take_rates_from_traces(Measurement& logs, const Measurement& traces);

// Computes every figure of one measurement from two records held in
// memory (tests): the same as reading them from their files.
Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path);

// The figures of a measurement from the sending and the receiving side's
// traces (in either order), in microseconds, with the picture when
// `outputs.picture` (the rows per datagram are the logs'). False with
// `error` set when a trace cannot be read or the two are no pair.
bool measure_traces(TraceFile& first, TraceFile& second, bool picture, Measurement& m, std::string& error);

// ---------------------------------------------------------------------------
// Output

std::string render_text(const std::vector<Measurement>& measurements);
std::string render_json(const std::vector<Measurement>& measurements);
std::string render_listing_text(const std::vector<LogScan>& scans);
std::string render_listing_json(const std::vector<LogScan>& scans);

// The first line of the per-datagram rows; the rows themselves are written
// while a pair is read (PairOutputs).
extern const char csv_heading[];

// A picture of each measurement (read with PairOutputs::picture): the
// delays as sent and as received against time, with inferred losses
// marked, D against time, and how often each delay occurred.
std::string render_svg(const std::vector<Measurement>& measurements);

// --history: every pair of records of one pair of log files (record i of
// the one with record i of the other), one row each.
struct History {
    Direction direction = Direction::download;
    std::string sender_path, receiver_path;
    std::vector<Measurement> runs;
};

std::string render_history_text(const std::vector<History>& histories);
std::string render_history_json(const std::vector<History>& histories);
std::string render_history_csv(const std::vector<History>& histories);
// Loss, jitter and PDV p95 - p50 across the runs, a panel each.
std::string render_history_svg(const std::vector<History>& histories);

// Decimal text of a figure for people: at most `decimals` places, no
// trailing zeros.
std::string format_number(double value, int decimals);

// A name from outside (a file, a folder, a host) as each output needs it
// (text.cpp). A name is bytes: it may hold control characters and bytes
// that are no UTF-8.
// Every byte that is no UTF-8 replaced with U+FFFD (JSON does the same).
std::string valid_utf8(const std::string& text);
// For a terminal: control characters and bytes that are no UTF-8 as \xHH.
std::string terminal_text(const std::string& text);
// One CSV field (RFC 4180): valid UTF-8, quoted when it holds a comma, a
// quote, a carriage return or a line feed.
std::string csv_field(const std::string& text);
// An OpenMetrics label value: \\, \" and \n escaped; control characters
// and bytes that are no UTF-8 as the text \xHH.
std::string openmetrics_label(const std::string& text);
// XML character data or an attribute value: markup escaped, control
// characters and bytes that are no UTF-8 replaced with U+FFFD.
std::string xml_escape(const std::string& text);

}  // namespace pulse::report

#endif
