// pulsereport: the answer to a measurement. Pairs the sender's log record
// with the receiver's and reports loss, rates and delay variation as text or
// JSON, with the per-datagram rows as CSV and a picture as SVG.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "pulse_version.h"
#include "report.h"
#include "trace.h"

namespace {

constexpr int exit_report = 0;
constexpr int exit_unusable = 1;  // a file that can't be read or holds no usable record
constexpr int exit_usage = 2;     // a wrong command line

const char description[] =
    "Compares the two log records of a pulsehub/pulsetap measurement: datagrams and bytes sent\n"
    "against received, and the delays as sent against the delays as received.\n\n"
    "With no LOG it reads the log files of the current folder (or --dir) and reports each\n"
    "measurement it can pair:\n"
    "  download: serverlogdown.txt (sender) with clientlogdown.txt (receiver)\n"
    "  upload:   clientlogup.txt (sender) with serverlogup.txt (receiver)\n"
    "With two LOGs it pairs those files; each file's kind is read from its header, whatever\n"
    "its name.";

const char footer[] =
    "Delay variation, all in milliseconds:\n"
    "  D(i)      arrival spacing minus send spacing of datagrams i-1 and i\n"
    "  jitter    RFC 3550 interarrival jitter: J += (|D| - J) / 16 over the sequence (as iperf)\n"
    "  mean |D|  the mean of |D| (as D-ITG)\n"
    "  IPDV      p50, p95, p99 of D (RFC 5481)\n"
    "  PDV       the running sum of D minus its minimum: p50, p95, p99, p95 - p50 (RFC 5481)\n"
    "When a datagram was lost (or more arrived than were sent) the pairing of sends and arrivals\n"
    "is unknown, and D is taken against the sender's median spacing; the report says so.\n"
    "\n"
    "Exit status: 0 a report was made, 1 a file can't be read or holds no usable record,\n"
    "2 a wrong command line.";

struct Options {
    std::vector<std::string> logs;
    std::string dir = ".";
    std::int64_t record = -1;
    bool list = false;
    bool json = false;
    std::string csv;
    std::string svg;
    std::string trace_sender, trace_receiver;
};

void error_line(const std::string& text) {
    std::fprintf(stderr, "pulsereport: %s\n", text.c_str());
}

std::string join_path(const std::string& dir, const char* name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool exists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return errno != ENOENT;  // anything but absence is for the reader to report
    std::fclose(file);
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok) error_line("Could not write " + path + ": " + std::strerror(saved != 0 ? saved : errno));
    return ok;
}

bool write_csv_file(const std::string& path, const std::vector<Measurement>& measurements) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error_line("Could not write " + path + ": " + std::strerror(errno));
        return false;
    }
    bool ok = write_csv(file, measurements);
    const int saved = errno;
    if (std::fclose(file) != 0) ok = false;
    if (!ok) error_line("Could not write " + path + ": " + std::strerror(saved != 0 ? saved : errno));
    return ok;
}

std::string kind_phrase(LogKind kind) {
    return std::string(program_name(kind)) + " " + direction_name(direction_of(kind)) + " " +
           role_name(kind);
}

// Reads both logs of one measurement and works out its figures. The order
// of the two files does not matter: their headers tell which is which.
bool pair_measurement(const std::string& first, const std::string& second, std::int64_t record,
                      std::vector<Measurement>& out) {
    LogScan a, b;
    const bool read_a = read_log(first, record, false, a);
    const bool read_b = read_log(second, record, false, b);
    if (!read_a) error_line(a.error);
    if (!read_b) error_line(b.error);
    if (!read_a || !read_b) return false;
    const bool a_sends = is_sender(a.kind);
    if (a_sends == is_sender(b.kind) || direction_of(a.kind) != direction_of(b.kind)) {
        error_line(first + " is a " + kind_phrase(a.kind) + " log and " + second + " is a " +
                   kind_phrase(b.kind) +
                   " log: a measurement pairs the sender's log with the receiver's log of the same "
                   "direction (serverlogdown.txt with clientlogdown.txt, clientlogup.txt with "
                   "serverlogup.txt)");
        return false;
    }
    LogScan& sender = a_sends ? a : b;
    LogScan& receiver = a_sends ? b : a;
    out.push_back(measure_pair(std::move(sender.chosen), sender.path, std::move(receiver.chosen),
                               receiver.path));
    return true;
}

int list_logs(const std::vector<std::string>& paths, bool as_json) {
    std::vector<LogScan> scans;
    bool ok = true;
    for (const std::string& path : paths) {
        LogScan scan;
        if (read_log(path, 0, true, scan)) {
            scans.push_back(std::move(scan));
        } else {
            error_line(scan.error);
            ok = false;
        }
    }
    const std::string text = as_json ? render_listing_json(scans) : render_listing_text(scans);
    std::fputs(text.c_str(), stdout);
    return ok ? exit_report : exit_unusable;
}

// Reads two traces and adds their measurement. False (after saying why)
// when either is unusable or they do not belong together.
bool pair_traces(const std::string& sender_path, const std::string& receiver_path,
                 std::vector<TraceMeasurement>& out) {
    TraceRead sender, receiver;
    const bool read_s = read_trace(sender_path, sender);
    const bool read_r = read_trace(receiver_path, receiver);
    if (!read_s) error_line(sender.error);
    if (!read_r) error_line(receiver.error);
    if (!read_s || !read_r) return false;
    TraceMeasurement m;
    std::string error;
    if (!measure_traces(sender, receiver, m, error)) {
        error_line(error);
        return false;
    }
    out.push_back(std::move(m));
    return true;
}

bool write_trace_csv_file(const std::string& path, const std::vector<TraceMeasurement>& traces) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error_line("Could not write " + path + ": " + std::strerror(errno));
        return false;
    }
    bool ok = write_trace_csv(file, traces);
    const int saved = errno;
    if (std::fclose(file) != 0) ok = false;
    if (!ok) error_line("Could not write " + path + ": " + std::strerror(saved != 0 ? saved : errno));
    return ok;
}

// The report from traces alone (--trace-sender and --trace-receiver with no
// log): every figure in microseconds.
int run_traces(const Options& options) {
    std::vector<TraceMeasurement> traces;
    if (!pair_traces(options.trace_sender, options.trace_receiver, traces)) return exit_unusable;
    bool ok = true;
    if (!options.csv.empty() && !write_trace_csv_file(options.csv, traces)) ok = false;
    if (!options.svg.empty() && !write_file(options.svg, render_trace_svg(traces))) ok = false;
    std::string text;
    if (options.json) {
        text = "{\n  \"traces\": " + render_trace_json_array(traces) + "\n}\n";
    } else {
        text = render_trace_text(traces);
        if (!options.csv.empty()) text += "\nRows per datagram: " + options.csv + "\n";
        if (!options.svg.empty()) text += (options.csv.empty() ? "\n" : "") + std::string("Picture: ") + options.svg + "\n";
    }
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        error_line(std::string("Could not write the report: ") + std::strerror(errno));
        return exit_unusable;
    }
    return ok ? exit_report : exit_unusable;
}

int run(const Options& options) {
    if (!options.trace_sender.empty() && options.logs.empty()) return run_traces(options);
    if (options.list) {
        std::vector<std::string> paths = options.logs;
        if (paths.empty()) {
            for (const LogKind kind : {LogKind::server_download, LogKind::client_download,
                                       LogKind::client_upload, LogKind::server_upload}) {
                const std::string path = join_path(options.dir, default_log_name(kind));
                if (exists(path)) paths.push_back(path);
            }
            if (paths.empty()) {
                error_line("no log file in " + options.dir +
                           " (looked for serverlogdown.txt, clientlogdown.txt, clientlogup.txt, "
                           "serverlogup.txt)");
                return exit_unusable;
            }
        }
        return list_logs(paths, options.json);
    }

    std::vector<Measurement> measurements;
    bool ok = true;
    if (!options.logs.empty()) {
        ok = pair_measurement(options.logs[0], options.logs[1], options.record, measurements);
    } else {
        const std::pair<LogKind, LogKind> pairs[] = {
            {LogKind::server_download, LogKind::client_download},
            {LogKind::client_upload, LogKind::server_upload}};
        bool any_file = false;
        for (const auto& [send_kind, receive_kind] : pairs) {
            const std::string send = join_path(options.dir, default_log_name(send_kind));
            const std::string receive = join_path(options.dir, default_log_name(receive_kind));
            const bool has_send = exists(send), has_receive = exists(receive);
            any_file = any_file || has_send || has_receive;
            if (has_send && has_receive) {
                ok = pair_measurement(send, receive, options.record, measurements) && ok;
            } else if (has_send || has_receive) {
                error_line(std::string(has_send ? send : receive) + " has no partner " +
                           (has_send ? receive : send) + ": the " +
                           direction_name(direction_of(send_kind)) + " is not reported");
            }
        }
        if (!any_file) {
            error_line("no log file in " + options.dir +
                       " (looked for serverlogdown.txt with clientlogdown.txt, and clientlogup.txt "
                       "with serverlogup.txt)");
            return exit_unusable;
        }
    }
    if (measurements.empty()) {
        if (ok) error_line("no measurement to report: no pair of log files was found");
        return exit_unusable;
    }

    // Traces given, or found beside the logs under their default names: the
    // figures in microseconds follow the millisecond ones, and the rows and
    // the picture come from them.
    std::vector<TraceMeasurement> traces;
    if (!options.trace_sender.empty()) {
        ok = pair_traces(options.trace_sender, options.trace_receiver, traces) && ok;
    } else {
        for (const Measurement& m : measurements) {
            const std::string s = default_trace_name(m.sender_path);
            const std::string r = default_trace_name(m.receiver_path);
            if (exists(s) && exists(r)) ok = pair_traces(s, r, traces) && ok;
        }
    }
    if (!options.csv.empty() &&
        !(traces.empty() ? write_csv_file(options.csv, measurements)
                         : write_trace_csv_file(options.csv, traces)))
        ok = false;
    if (!options.svg.empty() &&
        !write_file(options.svg, traces.empty() ? render_svg(measurements) : render_trace_svg(traces)))
        ok = false;
    if (options.json) {
        std::string text = render_json(measurements);
        if (!traces.empty()) {
            // One more member of the same object: readers of the
            // millisecond report see it unchanged.
            const std::size_t close = text.rfind('}');
            text = text.substr(0, close);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            text += ",\n  \"traces\": " + render_trace_json_array(traces) + "\n}\n";
        }
        std::fputs(text.c_str(), stdout);
    } else {
        std::string text = render_text(measurements);
        if (!traces.empty()) text += "\n" + render_trace_text(traces);
        if (!options.csv.empty()) text += "\nRows per datagram: " + options.csv + "\n";
        if (!options.svg.empty()) text += (options.csv.empty() ? "\n" : "") + std::string("Picture: ") + options.svg + "\n";
        std::fputs(text.c_str(), stdout);
    }
    if (std::fflush(stdout) != 0) {
        error_line(std::string("Could not write the report: ") + std::strerror(errno));
        return exit_unusable;
    }
    return ok ? exit_report : exit_unusable;
}

}  // namespace

int main(int argc, char** argv) {
    // Alone it asks for the version; next to anything else the command line
    // is judged as a whole, and the flag below refuses it.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pulsereport %s\n", PULSE_VERSION);
        return exit_report;
    }
    Options options;
    bool version = false;
    CLI::App app{description, "pulsereport"};
    app.footer(footer);
    app.get_formatter()->column_width(24);
    CLI::Option* logs =
        app.add_option("LOG", options.logs,
                       "SENDLOG RECEIVELOG: the sender's and the receiver's log file of one "
                       "measurement, in either order")
            ->type_name("");
    app.add_option("--dir", options.dir,
                   "Folder whose log files are read when no LOG is given (default: the current "
                   "folder)")
        ->type_name("DIR")
        ->excludes(logs);
    app.add_option("--record", options.record,
                   "Which record of each file to report: the N-th, counted from 1; a negative N "
                   "counts from the end (default -1, the last)")
        ->type_name("N");
    CLI::Option* list =
        app.add_flag("--list", options.list,
                     "Print every record of the files instead, one line each: index, kind, begin "
                     "time, complete or unfinished, counts");
    app.add_flag("--json", options.json,
                 "Print the report (or the --list) as JSON instead of text");
    app.add_option("--csv", options.csv,
                   "Also write one row per datagram to FILE: direction, index, send delay, "
                   "arrival delay, D (ms)")
        ->type_name("FILE")
        ->excludes(list);
    app.add_option("--svg", options.svg,
                   "Also write a picture to FILE: the delays per datagram, sent and received "
                   "overlaid, and a histogram of both")
        ->type_name("FILE")
        ->excludes(list);

    CLI::Option* trace_sender =
        app.add_option("--trace-sender", options.trace_sender,
                       "The sending side's trace (--trace of pulsehub or pulsetap): with "
                       "--trace-receiver, every figure in microseconds, the pairing under loss "
                       "from the finer times, and --svg/--csv from them. Without LOG the report "
                       "is of the traces alone. Without these options, traces beside the logs "
                       "named like them with .trace for .txt are read")
            ->type_name("FILE")
            ->excludes(list);
    CLI::Option* trace_receiver =
        app.add_option("--trace-receiver", options.trace_receiver, "The receiving side's trace")
            ->type_name("FILE")
            ->excludes(list);
    trace_sender->needs(trace_receiver);
    trace_receiver->needs(trace_sender);
    trace_sender->excludes("--dir");

    app.add_flag("--version", version, "Print the program's name and version and exit; only as the sole argument");

    try {
        app.parse(argc, argv);
        if (version)
            throw CLI::ValidationError("--version", "asks for the version only as the sole argument");
        if (options.logs.size() != 0 && options.logs.size() != 2)
            throw CLI::ValidationError("LOG", "give two log files (SENDLOG RECEIVELOG) or none, not " +
                                                  std::to_string(options.logs.size()));
        if (options.record == 0)
            throw CLI::ValidationError("--record", "records count from 1 (or from -1 at the end); "
                                                   "there is no record 0");
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return exit_report;
    } catch (const CLI::ParseError& e) {
        error_line(e.what());
        std::fputs("Run with --help for the options.\n", stderr);
        return exit_usage;
    }
    return run(options);
}
