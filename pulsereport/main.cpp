// pulsereport: the answer to a measurement. Pairs the sender's log record
// with the receiver's and reports loss, rates and delay variation as text or
// JSON, with the per-datagram rows as CSV and a picture as SVG.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "mesh.h"
#include "output.h"
#include "pulse_version.h"
#include "discover.h"
#include "report.h"

using namespace pulse::report;

namespace fs = std::filesystem;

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
    "When a datagram was lost, the datagrams carry no sequence numbers: which ones arrived is\n"
    "inferred from the times (the matching of arrivals with sends whose one-way delay changes\n"
    "least), D follows that alignment, and the report says how sure it is. Where the times\n"
    "cannot tell, or more arrived than were sent, no delay variation is given.\n"
    "\n"
    "A rate is given only over a time of at least 10 clock ticks (10 ms in a log), which the\n"
    "clock's one tick cannot move by more than 10 %; a shorter one has none, and says why.\n"
    "\n"
    "FILE may be - for the standard output (in place of the report). A file is replaced whole\n"
    "(written beside it, then renamed), a FIFO or a device is written as it is; a FILE that is\n"
    "read, or lies in a mesh's pair folder, is refused.\n"
    "\n"
    "Exit status: 0 a report was made, 1 a file can't be read or holds no usable record,\n"
    "2 a wrong command line (also a FILE that would overwrite what is read).";

struct Options {
    std::vector<std::string> logs;
    std::string dir = ".";
    bool dir_given = false;
    std::int64_t record = -1;
    bool list = false;
    bool json = false;
    std::string csv;
    std::string svg;
    bool history = false;
    std::string trace_sender, trace_receiver;
    std::string mesh;
    std::string openmetrics;
};

bool stdout_closed = false;

// A message for the reader on standard error, on one line: a name in it
// reaches the terminal with its control characters shown, not acted on.
void error_line(const std::string& text) {
    std::fprintf(stderr, "pulsereport: %s\n", terminal_text(text).c_str());
}

// The messages a library call gathered, in order, emptied for the next.
void print_errors(std::vector<std::string>& errors) {
    for (const std::string& error : errors) error_line(error);
    errors.clear();
}

// Standard output, flushed and checked: a report that did not reach its
// reader is a failure.
bool write_stdout(const std::string& text) {
    errno = 0;
    const bool ok = !stdout_closed && std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                    std::fflush(stdout) == 0;
    if (!ok)
        error_line(std::string("Could not write the report: ") +
                   std::strerror(stdout_closed ? EBADF : errno != 0 ? errno : EIO));
    return ok;
}

// The outputs of one call.
struct Outputs {
    Output csv, svg, openmetrics;
    // The one that takes the standard output in place of the report, if any.
    Output* to_stdout = nullptr;

    std::vector<Output*> given() {
        std::vector<Output*> all;
        for (Output* o : {&csv, &svg, &openmetrics})
            if (!o->path.empty()) all.push_back(o);
        return all;
    }
};

// Looks at every output before anything is read or written. False (a
// wrong command line) when one is no place for a report, or two ask for
// the standard output, or two are one file.
bool examine_outputs(const Options& options, Outputs& outputs) {
    for (const auto& [output, option, path] :
         {std::tuple{&outputs.csv, "--csv", &options.csv}, std::tuple{&outputs.svg, "--svg", &options.svg},
          std::tuple{&outputs.openmetrics, "--openmetrics", &options.openmetrics}}) {
        output->option = option;
        output->path = *path;
    }
    const std::vector<Output*> given = outputs.given();
    for (Output* o : given) {
        std::string error;
        if (!examine_output(*o, error)) {
            error_line(error);
            return false;
        }
        if (o->kind != OutputKind::standard_output) continue;
        if (outputs.to_stdout != nullptr) {
            error_line(outputs.to_stdout->option + " " + outputs.to_stdout->path + " and " + o->option + " " +
                       o->path + " both ask for the standard output; give one of them a file");
            return false;
        }
        if (options.json) {
            error_line(o->option + " " + o->path + " asks for the standard output, where --json asks for the "
                       "report; give one of them");
            return false;
        }
        outputs.to_stdout = o;
    }
    for (std::size_t i = 0; i < given.size(); ++i)
        for (std::size_t k = i + 1; k < given.size(); ++k)
            if (given[i]->kind != OutputKind::standard_output && given[k]->kind != OutputKind::standard_output &&
                same_place(given[i]->path, given[k]->path)) {
                error_line(given[i]->option + " " + given[i]->path + " and " + given[k]->option + " " +
                           given[k]->path + " name the same file: one would overwrite the other");
                return false;
            }
    return true;
}

// False (a wrong command line) when an output, or the standard output,
// is one of the files read.
bool outputs_spare_inputs(Outputs& outputs, const std::vector<std::pair<std::string, std::string>>& inputs) {
    for (const auto& [input, what] : inputs) {
        for (Output* o : outputs.given())
            if (o->kind != OutputKind::standard_output && same_file(o->path, input)) {
                error_line(o->option + " " + o->path + " names the " + what + " " + input +
                           ", which is read: it would be overwritten");
                return false;
            }
        // `>> serverlogup.txt` would write the report into the log it is
        // made of.
        struct stat st {};
        if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && is_standard_output(input)) {
            error_line("the standard output is the " + what + " " + input +
                       ", which is read: the report would be written into it");
            return false;
        }
    }
    return true;
}

bool write_whole(Output& out, const std::string& text) {
    std::string error;
    if (write_output(out, text, error)) return true;
    error_line("Could not write " + error);
    return false;
}

// The report on standard output, unless an output took it; the text names
// the files written.
bool print_report(Outputs& outputs, const std::string& report) {
    if (outputs.to_stdout != nullptr) return true;
    return write_stdout(report);
}

std::string files_written(const Options& options, const char* rows) {
    std::string text;
    if (!options.csv.empty()) text += std::string("\n") + rows + ": " + terminal_text(options.csv) + "\n";
    if (!options.svg.empty())
        text += (options.csv.empty() ? "\n" : "") + std::string("Picture: ") + terminal_text(options.svg) + "\n";
    return text;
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
    if (!write_stdout(text)) return exit_unusable;
    return ok ? exit_report : exit_unusable;
}

// --history: a row per pair of records, for every pair of files.
int history(const Options& options, Outputs& outputs, const std::vector<std::pair<std::string, std::string>>& pairs,
            bool ok) {
    std::vector<History> histories;
    for (const auto& [send, receive] : pairs) {
        PairRequest request;
        request.record = 0;
        std::vector<Measurement> runs;
        std::vector<std::string> errors;
        const bool read = read_log_pair(send, receive, request, runs, errors);
        print_errors(errors);
        if (!read) {
            ok = false;
            continue;
        }
        History h;
        h.direction = runs.front().direction;
        h.sender_path = runs.front().sender_path;
        h.receiver_path = runs.front().receiver_path;
        h.runs = std::move(runs);
        histories.push_back(std::move(h));
    }
    if (histories.empty()) {
        if (ok) error_line("no measurement to report: no pair of log files was found");
        return exit_unusable;
    }
    if (!options.csv.empty() && !write_whole(outputs.csv, render_history_csv(histories))) ok = false;
    if (!options.svg.empty() && !write_whole(outputs.svg, render_history_svg(histories))) ok = false;
    std::string text = options.json ? render_history_json(histories) : render_history_text(histories);
    if (!options.json) text += files_written(options, "Rows per run");
    if (!print_report(outputs, text)) return exit_unusable;
    return ok ? exit_report : exit_unusable;
}

// --mesh: the matrix of every ordered pair of a mesh run, or of each run.
int mesh(const Options& options, Outputs& outputs) {
    std::vector<MeshRun> runs;
    std::string error;
    if (!read_mesh(options.mesh, runs, error)) {
        error_line(error);
        return exit_unusable;
    }
    // Nothing is written into a pair folder, whose every file is (or
    // could be) a record of the mesh; the run's own folder takes the
    // summary.
    for (const MeshRun& run : runs)
        for (const std::string& folder : run.pair_folders) {
            for (Output* o : outputs.given())
                if (o->kind != OutputKind::standard_output && lies_inside(o->path, folder)) {
                    error_line(o->option + " " + o->path + " lies in the pair folder " + folder +
                               ", which is read: give a place outside the pair folders");
                    return exit_usage;
                }
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string file = it->path().string();
                for (Output* o : outputs.given())
                    if (o->kind != OutputKind::standard_output && same_file(o->path, file)) {
                        error_line(o->option + " " + o->path + " is the file " + file + ", which is read");
                        return exit_usage;
                    }
                struct stat st {};
                if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && is_standard_output(file)) {
                    error_line("the standard output is the file " + file +
                               ", which is read: the report would be written into it");
                    return exit_usage;
                }
            }
        }
    bool ok = true;
    if (!options.csv.empty() && !write_whole(outputs.csv, render_mesh_csv(runs))) ok = false;
    if (!options.svg.empty() && !write_whole(outputs.svg, render_mesh_svg(runs))) ok = false;
    if (!options.openmetrics.empty() && !write_whole(outputs.openmetrics, render_mesh_openmetrics(runs))) ok = false;
    if (!print_report(outputs, options.json ? render_mesh_json(runs) : render_mesh_text(runs))) return exit_unusable;
    return ok ? exit_report : exit_unusable;
}

int run(const Options& options) {
    Outputs outputs;
    if (!examine_outputs(options, outputs)) return exit_usage;
    if (!options.mesh.empty()) return mesh(options, outputs);
    if (options.list) {
        std::vector<std::string> paths = options.logs;
        if (paths.empty()) {
            paths = logs_in(options.dir);
            if (paths.empty()) {
                error_line("no log file in " + options.dir +
                           " (looked for serverlogdown.txt, clientlogdown.txt, clientlogup.txt, "
                           "serverlogup.txt)");
                return exit_unusable;
            }
        }
        return list_logs(paths, options.json);
    }

    // The pairs of files to read.
    bool ok = true;
    std::vector<std::pair<std::string, std::string>> pairs;
    const bool traces_given = !options.trace_sender.empty();
    if (traces_given && options.logs.empty() && !options.dir_given) {
        // The traces alone.
    } else if (!options.logs.empty()) {
        pairs.push_back({options.logs[0], options.logs[1]});
    } else {
        const FoundPairs found = log_pairs_in(options.dir);
        pairs = found.pairs;
        for (const std::string& problem : found.problems) error_line(problem);
        ok = found.problems.empty();
        const bool any_file = found.any_file;
        if (!any_file) {
            error_line("no log file in " + options.dir +
                       " (looked for serverlogdown.txt with clientlogdown.txt, and clientlogup.txt "
                       "with serverlogup.txt)");
            return exit_unusable;
        }
    }

    // The traces that go with them: those named, or those beside the logs
    // under the default names when the latest records are reported (a
    // trace holds only its program's latest run).
    std::vector<std::pair<std::string, std::string>> traces(pairs.size());
    if (traces_given) {
        if (pairs.size() > 1) {
            error_line("--trace-sender and --trace-receiver go with one pair of logs; give the two "
                       "logs, or --dir with the logs of one direction only");
            return exit_usage;
        }
        traces.resize(1);
        traces[0] = {options.trace_sender, options.trace_receiver};
    } else if (options.record == -1 && !options.history) {
        traces = traces_beside(pairs);
    }

    // Nothing this program writes may land on what it reads.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& [files, what] : {std::pair{&pairs, "log file"}, std::pair{&traces, "trace"}})
        for (const auto& [send, receive] : *files)
            for (const std::string* input : {&send, &receive})
                if (!input->empty()) inputs.push_back({*input, what});
    if (!outputs_spare_inputs(outputs, inputs)) return exit_usage;

    if (options.history) return history(options, outputs, pairs, ok);

    std::string error;
    if (!options.csv.empty() && !open_output(outputs.csv, error)) {
        error_line("Could not write " + error);
        return exit_unusable;
    }
    if (!options.csv.empty() && std::fputs(csv_heading, outputs.csv.file) < 0) {
        error_line("Could not write " + options.csv + ": " + std::strerror(errno));
        abandon_output(outputs.csv);
        return exit_unusable;
    }
    std::vector<Measurement> measurements;
    std::vector<std::string> errors;
    PairRequest request;
    request.record = options.record;
    request.outputs.csv = outputs.csv.file;
    request.outputs.picture = !options.svg.empty();
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const std::size_t before = measurements.size();
        if (i < pairs.size()) ok = read_log_pair(pairs[i].first, pairs[i].second, request, measurements, errors) && ok;
        print_errors(errors);
        if (traces[i].first.empty()) continue;
        Measurement* logs = measurements.size() == before + 1 ? &measurements.back() : nullptr;
        Measurement log_figures = logs != nullptr ? *logs : Measurement{};
        ok = read_trace_pair(traces[i].first, traces[i].second, request.outputs.picture,
                             logs != nullptr ? &log_figures : nullptr, measurements, errors) &&
             ok;
        print_errors(errors);
        if (logs != nullptr) measurements[before] = std::move(log_figures);
    }
    if (!options.csv.empty()) {
        if (measurements.empty()) {
            // Nothing was reported: the file named stays as it was.
            abandon_output(outputs.csv);
        } else if (request.outputs.csv_failed) {
            error_line("Could not write " + options.csv + ": " + std::strerror(errno != 0 ? errno : EIO));
            abandon_output(outputs.csv);
            ok = false;
        } else if (!commit_output(outputs.csv, error)) {
            error_line("Could not write " + error);
            ok = false;
        }
    }
    if (measurements.empty()) {
        if (ok) error_line("no measurement to report: no pair of log files was found");
        return exit_unusable;
    }

    if (!options.svg.empty() && !write_whole(outputs.svg, render_svg(measurements))) ok = false;
    if (!options.openmetrics.empty() && !write_whole(outputs.openmetrics, render_openmetrics(measurements)))
        ok = false;
    std::string text;
    if (options.json) {
        text = render_json(measurements);
    } else {
        text = render_text(measurements);
        text += files_written(options, "Rows per datagram");
    }
    if (!print_report(outputs, text)) return exit_unusable;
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
    stdout_closed = guard_standard_streams();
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
    CLI::Option* dir = app.add_option("--dir", options.dir,
                   "Folder whose log files are read when no LOG is given (default: the current "
                   "folder)")
        ->type_name("DIR")
        ->excludes(logs);
    CLI::Option* record = app.add_option("--record", options.record,
                   "Which record of each file to report: the N-th, counted from 1; a negative N "
                   "counts from the end (default -1, the last)")
        ->type_name("N");
    CLI::Option* list =
        app.add_flag("--list", options.list,
                     "Print every record of the files instead, one line each: index, kind, begin "
                     "time, complete, unfinished or damaged, counts");
    app.add_flag("--json", options.json,
                 "Print the report (or the --list or --history) as JSON instead of text");
    app.add_option("--csv", options.csv,
                   "Also write one row per datagram to FILE: direction, index, send delay, "
                   "arrival delay, D (ms); with --history one row per run")
        ->type_name("FILE")
        ->excludes(list);
    app.add_option("--svg", options.svg,
                   "Also write a picture to FILE: the delays as sent and as received against "
                   "time with inferred losses marked, D against time, and how often each delay "
                   "occurred (logarithmic count scale); with --history the figures across the runs")
        ->type_name("FILE")
        ->excludes(list);

    app.add_flag("--history", options.history,
                     "Report every run instead of one: a row per pair of records (record i of the one "
                     "file with record i of the other): begin time, datagrams sent and received, loss "
                     "%, jitter, PDV p95 - p50; --csv writes the rows, --svg draws them across the runs")
        ->excludes(list);
    CLI::Option* trace_sender =
        app.add_option("--trace-sender", options.trace_sender,
                       "The sending program's trace (its --trace FILE): with --trace-receiver, the "
                       "report adds every figure in microseconds from the two traces; without LOGs, "
                       "the traces alone. Without these options, traces beside the logs under the "
                       "logs' names with .trace for .txt are read when the latest records are reported")
            ->type_name("FILE")
            ->excludes(list);
    CLI::Option* trace_receiver =
        app.add_option("--trace-receiver", options.trace_receiver, "The receiving program's trace")
            ->type_name("FILE")
            ->excludes(list);
    trace_sender->needs(trace_receiver);
    trace_receiver->needs(trace_sender);
    app.add_option("--mesh", options.mesh,
                   "Report a mesh instead: DIR holds a folder SERVER__CLIENT for each ordered pair of "
                   "hosts (or several such runs, a folder each): loss %, received rate, jitter and PDV "
                   "p95 - p50 of every pair as matrices; --csv writes a row per measurement, --svg "
                   "heat maps of the newest run")
        ->type_name("DIR")
        ->excludes(logs)
        ->excludes(list)
        ->excludes("--history")
        ->excludes("--dir")
        ->excludes(record)
        ->excludes(trace_sender)
        ->excludes(trace_receiver);
    app.add_option("--openmetrics", options.openmetrics,
                   "Also write the figures to FILE in the OpenMetrics text format (for the node "
                   "exporter's textfile collector); with --mesh those of the newest run")
        ->type_name("FILE")
        ->excludes(list)
        ->excludes("--history");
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
        if (options.history && trace_sender->count() > 0)
            throw CLI::ValidationError("--history", "reports the logs' records; a trace holds one run only");
        if (options.history && record->count() > 0)
            throw CLI::ValidationError("--history", "reports every record; it does not take --record");
        options.dir_given = dir->count() > 0;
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
