// pulsereport's run: the files of one command line read, the outputs
// written, the report printed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "discover.h"
#include "mesh.h"
#include "output.h"
#include "report.h"
#include "run.h"

namespace fs = std::filesystem;

namespace pulse::report {

namespace {

bool stdout_closed = false;

// The messages a library call gathered, in order, emptied for the next.
void print_errors(std::vector<std::string>& errors) {
    for (const std::string& error : errors) error_line(error);
    errors.clear();
}

// Standard output, flushed and checked: a report that did not reach its
// reader is a failure. `produce` hands the report to the writer it is
// given, in one piece or in several.
template <typename Produce>
bool write_stdout_by(Produce produce) {
    errno = 0;
    const auto put = [](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    };
    const bool ok = !stdout_closed && produce(put) && std::fflush(stdout) == 0;
    if (!ok)
        error_line(std::string("Could not write the report: ") +
                   std::strerror(stdout_closed ? EBADF : errno != 0 ? errno : EIO));
    return ok;
}

bool write_stdout(const std::string& text) {
    return write_stdout_by([&](const auto& put) { return put(text); });
}

// The JSON report as it is made: a long list of loss runs goes out in
// pieces rather than as one string.
bool write_stdout_json(const std::vector<Measurement>& measurements) {
    return write_stdout_by([&](const auto& put) { return render_json(measurements, put); });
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

// False (a wrong command line) when the standard output is `input`:
// `>> serverlogup.txt` would write the report into the log it is made of.
bool stdout_spares(const std::string& input, const std::string& what) {
    struct stat st {};
    if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && is_standard_output(input)) {
        error_line("the standard output is the " + what + " " + input +
                   ", which is read: the report would be written into it");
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
        if (!stdout_spares(input, what)) return false;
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


// False (a wrong command line) when an output, or the standard output, is
// a file of a pair folder: every file there is (or could be) a record of
// the mesh, so nothing is written into one; the run's own folder takes the
// summary.
bool outputs_spare_mesh(Outputs& outputs, const std::vector<MeshRun>& runs) {
    for (const MeshRun& run : runs)
        for (const std::string& folder : run.pair_folders) {
            for (Output* o : outputs.given())
                if (o->kind != OutputKind::standard_output && lies_inside(o->path, folder)) {
                    error_line(o->option + " " + o->path + " lies in the pair folder " + folder +
                               ", which is read: give a place outside the pair folders");
                    return false;
                }
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string file = it->path().string();
                for (Output* o : outputs.given())
                    if (o->kind != OutputKind::standard_output && same_file(o->path, file)) {
                        error_line(o->option + " " + o->path + " is the file " + file + ", which is read");
                        return false;
                    }
                if (!stdout_spares(file, "file")) return false;
            }
        }
    return true;
}

// --mesh: the matrix of every ordered pair of a mesh run, or of each run.
int mesh(const Options& options, Outputs& outputs) {
    std::vector<MeshRun> runs;
    std::string error;
    if (!read_mesh(options.mesh, runs, error)) {
        error_line(error);
        return exit_unusable;
    }
    if (!outputs_spare_mesh(outputs, runs)) return exit_usage;
    bool ok = true;
    if (!options.csv.empty() && !write_whole(outputs.csv, render_mesh_csv(runs))) ok = false;
    if (!options.svg.empty() && !write_whole(outputs.svg, render_mesh_svg(runs))) ok = false;
    if (!options.openmetrics.empty() && !write_whole(outputs.openmetrics, render_mesh_openmetrics(runs))) ok = false;
    if (!print_report(outputs, options.json ? render_mesh_json(runs) : render_mesh_text(runs))) return exit_unusable;
    return ok ? exit_report : exit_unusable;
}

// --list: the files named, or those of the folder.
int list(const Options& options) {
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

// What a step returns when the run goes on after it.
constexpr int go_on = -1;

// The files one report reads: pairs of logs, and for each the pair of
// traces that goes with it (empty names where there is none).
struct Plan {
    std::vector<FilePair> pairs, traces;
    bool ok = true;  // false once a problem was printed
};

// The pairs of log files to read: the two named, those of the folder, or
// none when the traces are reported alone.
int plan_pairs(const Options& options, Plan& plan) {
    if (!options.trace_sender.empty() && options.logs.empty() && !options.dir_given) return go_on;
    if (!options.logs.empty()) {
        plan.pairs.push_back({options.logs[0], options.logs[1]});
        return go_on;
    }
    const FoundPairs found = log_pairs_in(options.dir);
    plan.pairs = found.pairs;
    for (const std::string& problem : found.problems) error_line(problem);
    plan.ok = found.problems.empty();
    if (!found.any_file) {
        error_line("no log file in " + options.dir +
                   " (looked for serverlogdown.txt with clientlogdown.txt, and clientlogup.txt "
                   "with serverlogup.txt)");
        return exit_unusable;
    }
    return go_on;
}

// The traces that go with the pairs: those named, or those beside the logs
// under the default names when the latest records are reported (a trace
// holds only its program's latest run).
int plan_traces(const Options& options, Plan& plan) {
    plan.traces.assign(plan.pairs.size(), FilePair{});
    if (!options.trace_sender.empty()) {
        if (plan.pairs.size() > 1) {
            error_line("--trace-sender and --trace-receiver go with one pair of logs; give the two "
                       "logs, or --dir with the logs of one direction only");
            return exit_usage;
        }
        plan.traces.assign(1, FilePair{options.trace_sender, options.trace_receiver});
    } else if (options.record == -1 && !options.history) {
        plan.traces = traces_beside(plan.pairs);
    }
    return go_on;
}

// Nothing this program writes may land on what it reads.
bool outputs_spare_plan(Outputs& outputs, const Plan& plan) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& [files, what] : {std::pair{&plan.pairs, "log file"}, std::pair{&plan.traces, "trace"}})
        for (const auto& [send, receive] : *files)
            for (const std::string* input : {&send, &receive})
                if (!input->empty()) inputs.push_back({*input, what});
    return outputs_spare_inputs(outputs, inputs);
}

// The rows per datagram are written while the files are read: the CSV
// file is opened, with its heading, before.
int open_csv(const Options& options, Outputs& outputs) {
    if (options.csv.empty()) return go_on;
    std::string error;
    if (!open_output(outputs.csv, error)) {
        error_line("Could not write " + error);
        return exit_unusable;
    }
    if (std::fputs(csv_heading, outputs.csv.file) < 0) {
        error_line("Could not write " + options.csv + ": " + std::strerror(errno));
        abandon_output(outputs.csv);
        return exit_unusable;
    }
    return go_on;
}

// Each pair of logs, then its traces, into `measurements`; false when
// anything could not be read (the reasons are printed).
bool measure_plan(const Plan& plan, PairRequest& request, std::vector<Measurement>& measurements) {
    bool ok = plan.ok;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < plan.traces.size(); ++i) {
        const std::size_t before = measurements.size();
        if (i < plan.pairs.size())
            ok = read_log_pair(plan.pairs[i].first, plan.pairs[i].second, request, measurements, errors) && ok;
        print_errors(errors);
        if (plan.traces[i].first.empty()) continue;
        Measurement* logs = measurements.size() == before + 1 ? &measurements.back() : nullptr;
        Measurement log_figures = logs != nullptr ? *logs : Measurement{};
        ok = read_trace_pair(plan.traces[i].first, plan.traces[i].second, request.outputs.picture,
                             logs != nullptr ? &log_figures : nullptr, measurements, errors) &&
             ok;
        print_errors(errors);
        if (logs != nullptr) measurements[before] = std::move(log_figures);
    }
    return ok;
}

// The CSV file takes its place once every row is in; when nothing was
// reported, the file named stays as it was.
bool close_csv(const Options& options, Outputs& outputs, const PairRequest& request, bool reported) {
    if (options.csv.empty()) return true;
    std::string error;
    if (!reported) {
        abandon_output(outputs.csv);
    } else if (request.outputs.csv_failed) {
        error_line("Could not write " + options.csv + ": " + std::strerror(errno != 0 ? errno : EIO));
        abandon_output(outputs.csv);
        return false;
    } else if (!commit_output(outputs.csv, error)) {
        error_line("Could not write " + error);
        return false;
    }
    return true;
}

// The picture, the OpenMetrics file and the report of `measurements`.
int write_report(const Options& options, Outputs& outputs, const std::vector<Measurement>& measurements,
                 bool ok) {
    if (!options.svg.empty() && !write_whole(outputs.svg, render_svg(measurements))) ok = false;
    if (!options.openmetrics.empty() && !write_whole(outputs.openmetrics, render_openmetrics(measurements)))
        ok = false;
    if (options.json) {
        if (outputs.to_stdout == nullptr && !write_stdout_json(measurements)) return exit_unusable;
        return ok ? exit_report : exit_unusable;
    }
    const std::string text = render_text(measurements) + files_written(options, "Rows per datagram");
    if (!print_report(outputs, text)) return exit_unusable;
    return ok ? exit_report : exit_unusable;
}

}  // namespace

void start_run() { stdout_closed = guard_standard_streams(); }

void error_line(const std::string& text) {
    std::fprintf(stderr, "pulsereport: %s\n", terminal_text(text).c_str());
}

int run(const Options& options) {
    Outputs outputs;
    if (!examine_outputs(options, outputs)) return exit_usage;
    if (!options.mesh.empty()) return mesh(options, outputs);
    if (options.list) return list(options);
    Plan plan;
    for (int (*step)(const Options&, Plan&) : {plan_pairs, plan_traces})
        if (const int status = step(options, plan); status != go_on) return status;
    if (!outputs_spare_plan(outputs, plan)) return exit_usage;
    if (options.history) return history(options, outputs, plan.pairs, plan.ok);

    if (const int status = open_csv(options, outputs); status != go_on) return status;
    std::vector<Measurement> measurements;
    PairRequest request;
    request.record = options.record;
    request.outputs.csv = outputs.csv.file;
    request.outputs.picture = !options.svg.empty();
    bool ok = measure_plan(plan, request, measurements);
    ok = close_csv(options, outputs, request, !measurements.empty()) && ok;
    if (measurements.empty()) {
        if (ok) error_line("no measurement to report: no pair of log files was found");
        return exit_unusable;
    }
    return write_report(options, outputs, measurements, ok);
}

}  // namespace pulse::report
