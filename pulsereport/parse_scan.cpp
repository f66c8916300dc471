// Reading the log records: a whole file at once, for the listing and for
// the tools that want one record's delays in memory; and the names of the
// kinds of log.
#include <cerrno>
#include <cstring>

#include "parse_reader.h"

namespace pulse::report {

// Reads a whole log in one pass, keeping a delay-free summary of every record and the delays of at
// most one chosen record, and maps each LogKind to its fixed names. For each record
// read_log_stream calls next_record, then read_delays, then finish_record. A record counted from
// the end is known only after the pass, so its delays are fetched again with reread_delays.
// read_log opens and closes the file around it.
bool read_log_stream(std::FILE* file, const std::string& name, std::int64_t which, bool list,
                     LogScan& scan) {
    scan = LogScan{};
    scan.path = name;
    LogFile log;
    if (!open_log_stream(file, name, log)) {
        scan.error = log.error;
        close_log(log);
        return false;
    }
    std::vector<LogRecord> records;
    LogRecord record;
    NextRecord next;
    // Delays pass through this block of 1024 values, so only the chosen record's vector grows.
    std::uint32_t buffer[1024];
    while ((next = next_record(log, record)) == NextRecord::record) {
        // Only a positive which can match during the pass; a negative one is resolved after it.
        if (which > 0 && record.index == static_cast<std::uint64_t>(which)) {
            std::size_t n;
            while ((n = read_delays(log, record, buffer, sizeof buffer / sizeof *buffer)) > 0)
                record.delays.insert(record.delays.end(), buffer, buffer + n);
            scan.chosen = record;
        }
        finish_record(log, record);
        // finish_record adds the summary and any damage after the copy was taken, so the finished
        // record replaces the copy and the delays are moved over.
        if (scan.chosen && scan.chosen->index == record.index) {
            std::vector<std::uint32_t> delays = std::move(scan.chosen->delays);
            scan.chosen = record;
            scan.chosen->delays = std::move(delays);
        }
        // Every record is kept even without a listing, because a record counted from the end is
        // looked up here afterwards.
        record.delays.clear();
        records.push_back(record);
    }
    scan.kind = log.kind;
    scan.record_count = log.record_count;
    bool ok = next == NextRecord::end;
    if (!ok) scan.error = log.error;
    if (ok && scan.record_count == 0) {
        scan.error = name + ": holds no record (the file is empty)";
        ok = false;
    }
    if (ok && which != 0) {
        // With 5 records, -1 gives 5 - 1 + 1 = 5 and -5 gives 1, while -6 gives 0 and fails below
        // like a positive which past the count.
        const std::uint64_t wanted =
            which > 0 ? static_cast<std::uint64_t>(which)
                      : (static_cast<std::uint64_t>(-which) <= scan.record_count
                             ? scan.record_count - static_cast<std::uint64_t>(-which) + 1
                             : 0);
        if (wanted == 0 || wanted > scan.record_count) {
            scan.error = name + ": holds " + std::to_string(scan.record_count) +
                         (scan.record_count == 1 ? " record" : " records") + "; there is no record " +
                         std::to_string(which);
            ok = false;
        } else if (!scan.chosen) {
            // again keeps the stored summary and gives reread_delays its delay_count; the values
            // are counted into the fresh counted record, so again's counts are not doubled.
            LogRecord again = records[wanted - 1];
            LogRecord counted;
            ok = reread_delays(log, again);
            std::size_t n;
            while (ok && (n = read_delays(log, counted, buffer, sizeof buffer / sizeof *buffer)) > 0)
                again.delays.insert(again.delays.end(), buffer, buffer + n);
            // read_delays returns 0 both at the end of the values and on failure, so log.error
            // decides whether the delays are whole.
            if (ok && log.error.empty()) {
                scan.chosen = std::move(again);
            } else {
                scan.error = log.error;
                ok = false;
            }
        }
    }
    if (list) scan.listing = std::move(records);
    close_log(log);
    return ok;
}

// The file is closed here because open_log_stream does not take ownership of a stream it is given.
bool read_log(const std::string& path, std::int64_t which, bool list, LogScan& scan) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        scan = LogScan{};
        scan.path = path;
        scan.error = "Cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = read_log_stream(file, path, which, list, scan);
    std::fclose(file);
    return ok;
}

Direction direction_of(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::client_download ? Direction::download
                                                                                : Direction::upload;
}

bool is_sender(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::client_upload;
}

const char* direction_name(Direction direction) {
    return direction == Direction::download ? "download" : "upload";
}

const char* program_name(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::server_upload ? "pulsehub"
                                                                              : "pulsetap";
}

const char* role_name(LogKind kind) { return is_sender(kind) ? "sender" : "receiver"; }

// The final return is reached only for a value outside the four kinds.
const char* default_log_name(LogKind kind) {
    switch (kind) {
    case LogKind::server_download: return "serverlogdown.txt";
    case LogKind::server_upload: return "serverlogup.txt";
    case LogKind::client_download: return "clientlogdown.txt";
    case LogKind::client_upload: return "clientlogup.txt";
    }
    return "";
}

}  // namespace pulse::report
