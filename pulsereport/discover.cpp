// Stage 2, pair (the files): which log files of a folder make a pair,
// which traces lie beside them, and the reading of one pair of files.
#include "discover.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>

namespace pulse::report {

namespace fs = std::filesystem;

// Gives the name alone for "" or "." and adds a slash only when `dir` lacks a trailing one, so
// join_path("logs/", "a") and join_path("logs", "a") both give "logs/a".
std::string join_path(const std::string& dir, const char* name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether something is there, without opening it (a FIFO would wait for
// a writer): anything but absence is for the reader to report.
bool exists(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The error_code form of status does not throw. Absence gives false; any other failure to
    // stat, such as a folder that cannot be searched, counts as present so that the open later
    // reports the real reason.
    return fs::exists(status) || (ec && ec != std::errc::no_such_file_or_directory);
}

std::vector<std::string> logs_in(const std::string& dir) {
    std::vector<std::string> paths;
    // This order of kinds is the order of the returned paths.
    for (const LogKind kind :
         {LogKind::server_download, LogKind::client_download, LogKind::client_upload, LogKind::server_upload}) {
        const std::string path = join_path(dir, default_log_name(kind));
        if (exists(path)) paths.push_back(path);
    }
    return paths;
}

FoundPairs log_pairs_in(const std::string& dir) {
    FoundPairs found;
    // Each entry is the sending side's kind, then the receiving side's; the problem sentence names
    // its direction from the sending kind.
    const std::pair<LogKind, LogKind> kinds[] = {{LogKind::server_download, LogKind::client_download},
                                                 {LogKind::client_upload, LogKind::server_upload}};
    for (const auto& [send_kind, receive_kind] : kinds) {
        const std::string send = join_path(dir, default_log_name(send_kind));
        const std::string receive = join_path(dir, default_log_name(receive_kind));
        const bool has_send = exists(send), has_receive = exists(receive);
        // Set by a lone file too, so a caller can tell a folder with no logs from one whose logs
        // have no partners.
        found.any_file = found.any_file || has_send || has_receive;
        if (has_send && has_receive) {
            found.pairs.push_back({send, receive});
        } else if (has_send || has_receive) {
            // The sentence names the file that is there first and its missing partner second.
            found.problems.push_back(std::string(has_send ? send : receive) + " has no partner " +
                                     (has_send ? receive : send) + ": the " +
                                     direction_name(direction_of(send_kind)) + " is not reported");
        }
    }
    return found;
}

std::vector<FilePair> traces_beside(const std::vector<FilePair>& pairs) {
    // Sized like `pairs`, so traces[i] belongs to pairs[i]; an entry stays a pair of empty strings
    // unless both traces exist.
    std::vector<FilePair> traces(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The trace name is derived from the log's path, so a trace is looked for beside its log.
        const std::string send = default_trace_name(pairs[i].first);
        const std::string receive = default_trace_name(pairs[i].second);
        if (exists(send) && exists(receive)) traces[i] = {send, receive};
    }
    return traces;
}

namespace {

// Opens both files (logs or traces), each failure told in `errors`, both
// tried even when the first fails so that one run names every bad file.
template <typename File>
bool open_both(bool (*open)(const std::string&, File&), const std::string& first, File& a,
               const std::string& second, File& b, std::vector<std::string>& errors) {
    bool ok = true;
    // No early exit, so the second file is opened and checked even when the first fails.
    for (const auto& [path, file] : {std::pair<const std::string*, File*>{&first, &a}, {&second, &b}})
        if (!open(*path, *file)) {
            errors.push_back(file->error);
            ok = false;
        }
    return ok;
}

}  // namespace

bool read_log_pair(const std::string& first, const std::string& second, PairRequest& request,
                   std::vector<Measurement>& measurements, std::vector<std::string>& errors) {
    LogFile a, b;  // their buffers are on the heap
    std::string error;
    // report_logs runs only when both files opened; its own error comes back as one string and is
    // appended after any open errors.
    const bool ok = open_both(open_log, first, a, second, b, errors) && report_logs(a, b, request, measurements, error);
    if (!error.empty()) errors.push_back(error);
    // Both logs are closed whether opening or reporting failed.
    close_log(a);
    close_log(b);
    return ok;
}

bool read_trace_pair(const std::string& first, const std::string& second, bool picture, Measurement* log_figures,
                     std::vector<Measurement>& measurements, std::vector<std::string>& errors) {
    const std::unique_ptr<TraceFile> a = std::make_unique<TraceFile>();
    const std::unique_ptr<TraceFile> b = std::make_unique<TraceFile>();
    bool ok = open_both(open_trace_file, first, *a, second, *b, errors);
    Measurement m;
    std::string error;
    // Measuring runs only when both traces opened.
    if (ok && !measure_traces(*a, *b, picture, m, error)) {
        errors.push_back(error);
        ok = false;
    }
    // Closed before the early return, so both paths release the files.
    close_trace_file(*a);
    close_trace_file(*b);
    if (!ok) return false;
    if (log_figures != nullptr) {
        for (const auto& [trace, record, party] :
             {std::tuple{&m.sender, &log_figures->sender, Party::sender},
              std::tuple{&m.receiver, &log_figures->receiver, Party::receiver}})
            if (trace->complete() && record->complete() && *trace->datagrams != *record->datagrams)
                m.notes.push_back(notes::TraceOtherRun{party, *trace->datagrams, *record->datagrams});
        // Runs whether or not a mismatch was noted.
        take_rates_from_traces(*log_figures, m);
    }
    // Only a successful reading is appended; on failure `measurements` is left as it was.
    measurements.push_back(std::move(m));
    return true;
}

}  // namespace pulse::report
