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
#include <string>
#include <vector>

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
// leaves it unfinished wherever it stopped.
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
    std::vector<std::uint32_t> delays;  // only for the record that was asked for
    bool has_elapsed = false;
    std::uint64_t elapsed_ms = 0;
    bool has_datagrams = false;
    std::uint64_t datagrams = 0;
    bool has_bytes = false;
    std::uint64_t bytes = 0;

    bool complete() const { return has_bytes; }
};

// What reading one log file gave. `error` is empty on success; otherwise it
// names the file, the line and what was expected there.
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

// Reads `path` from start to end and checks every record in it; keeps the
// delays of record `which` only (1-based; negative counts from the end, -1
// is the last; 0 keeps none, for a listing). Memory grows with that record, not with the file: a
// negative index is found by remembering where the last |which| records
// began and reading the chosen one again. With `list`, every record's
// summary is collected as well. Returns false with `scan.error` set when
// the file cannot be read, does not hold the layout the programs write, or
// has no such record.
bool read_log(const std::string& path, std::int64_t which, bool list, LogScan& scan);

// The same on an open stream (tests, standard input); `name` is used in
// error messages. The stream must be seekable when `which` is negative.
bool read_log_stream(std::FILE* file, const std::string& name, std::int64_t which, bool list,
                     LogScan& scan);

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

// How the two delay sequences were lined up.
enum class Alignment {
    exact,          // as many arrived as were sent: delay k of the one is delay k of the other
    sender_median,  // loss, extras or an unfinished record: D against the sender's median spacing
    none,           // fewer than two datagrams arrived: there is no arrival spacing
};

struct SideFigures {
    bool has_rate = false;          // needs the summary and a non-zero elapsed time
    double datagrams_per_s = 0;
    double bits_per_s = 0;
    bool has_payload_size = false;  // needs the summary and at least one datagram
    double payload_size = 0;
    Summary spacing;
};

struct Measurement {
    Direction direction = Direction::download;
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

    // Delay variation. d[j] belongs to the (j+2)-th datagram that arrived.
    Alignment alignment = Alignment::none;
    double reference_spacing = 0;  // the sender's median spacing, for sender_median
    std::vector<double> d;
    Summary d_summary;
    double jitter = 0;       // RFC 3550 interarrival jitter after the last D
    double mean_abs_d = 0;   // mean of |D|
    double ipdv_p50 = 0, ipdv_p95 = 0, ipdv_p99 = 0;
    double pdv_p50 = 0, pdv_p95 = 0, pdv_p99 = 0;

    std::vector<std::string> notes;  // plain sentences for the reader
};

// Computes every figure of one measurement from its two records (the
// records must hold their delays).
Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path);

// ---------------------------------------------------------------------------
// Output

std::string render_text(const std::vector<Measurement>& measurements);
std::string render_json(const std::vector<Measurement>& measurements);
std::string render_listing_text(const std::vector<LogScan>& scans);
std::string render_listing_json(const std::vector<LogScan>& scans);

// One row per datagram: direction, index, send delay, arrival delay, D.
// Streams to `out`; returns false when a write failed.
bool write_csv(std::FILE* out, const std::vector<Measurement>& measurements);

// A picture of each measurement: the delays per datagram, sent and received
// overlaid, and a histogram of both.
std::string render_svg(const std::vector<Measurement>& measurements);

// Decimal text of a figure for people: at most `decimals` places, no
// trailing zeros.
std::string format_number(double value, int decimals);

#endif
