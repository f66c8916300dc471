// Stage 1, parse: a log file that pulsehub or pulsetap appended to, read
// forward record by record with one fixed buffer.
//
// Contract: next_record leaves the reader at a record's first delay value;
// read_delays streams them; finish_record reads the summary. Nothing here
// judges a record beyond whether it fits the layout: a record that does
// not is marked damaged (with where and why), never dropped, and the
// reader goes on at the next header. A file that is no log at all fails
// with LogFile::error set.
#ifndef PULSEREPORT_PARSE_H
#define PULSEREPORT_PARSE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ip_address.h"

namespace pulse::report {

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
    std::optional<IpAddress> client_address;
    // The family of the addresses the run used, once its record or trace
    // has shown one (the client's own; a trace's bound address on either
    // side); 0 while none has.
    int address_family = 0;
    std::optional<std::string> begin_time;  // as the C runtime rendered it; may be empty
    // Where the delay values stand in the file, once the delay line began.
    struct DelayLine {
        std::uint64_t offset = 0;  // byte offset of the first value
        std::uint64_t line = 0;
    };
    std::optional<DelayLine> delay_line;
    std::uint64_t delay_count = 0;
    std::uint64_t delay_sum = 0;       // of all its delay values, in ms
    std::uint32_t first_delay = 0;     // when delay_count > 0
    // Only read_log fills this, for the record that was asked for (tests and
    // tools); the report itself reads delays as a stream and never holds them.
    std::vector<std::uint32_t> delays;
    std::optional<std::uint64_t> elapsed_ticks;  // ms from a log, us from a trace (Measurement::ticks_per_ms)
    std::optional<std::uint64_t> datagrams;
    std::optional<std::uint64_t> bytes;
    // The first thing in the record that did not fit.
    struct Damage {
        std::string text;  // "<file>:<line>: what did not fit"
        // The summary is all there but cannot be this record's (its counts
        // disagree with its delays): the record is not complete.
        bool in_summary = false;
    };
    std::optional<Damage> damage;

    bool complete() const { return bytes && !(damage && damage->in_summary); }
};

struct LogReader;  // the buffer and where the reader stands (parse_reader.h)

// An open log file read forward with one fixed buffer, so that a file of
// any size costs the same memory. A stream that cannot seek (a pipe) is
// copied to a temporary file while it is read, so that a record can be read
// again without reading the input twice.
struct LogFile {
    std::string name;
    std::optional<LogKind> kind;   // its first record's, once that is read
    std::uint64_t record_count = 0;
    std::string error;             // why the file cannot be read at all
    std::unique_ptr<LogReader> reader;

    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
};

// Opens `path` for reading. Returns false with `log.error` set when it
// cannot be opened.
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
    std::optional<LogKind> kind;     // its first record's
    std::uint64_t record_count = 0;
    std::optional<LogRecord> chosen;  // the record asked for, with its delays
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

}  // namespace pulse::report

#endif
