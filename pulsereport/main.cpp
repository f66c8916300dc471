// pulsereport: the answer to a measurement. Pairs the sender's log record
// with the receiver's and reports loss, rates and delay variation as text or
// JSON, with the per-datagram rows as CSV and a picture as SVG.
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "pulse_version.h"
#include "run.h"

using namespace pulse::report;

namespace {

// This text is shown above the option list by --help, as the App's description.
const char description[] =
    "Compares the two log records of a pulsehub/pulsetap measurement: datagrams and bytes sent\n"
    "against received, and the delays as sent against the delays as received.\n\n"
    "With no LOG it reads the log files of the current folder (or --dir) and reports each\n"
    "measurement it can pair:\n"
    "  download: serverlogdown.txt (sender) with clientlogdown.txt (receiver)\n"
    "  upload:   clientlogup.txt (sender) with serverlogup.txt (receiver)\n"
    "With two LOGs it pairs those files; each file's kind is read from its header, whatever\n"
    "its name.";

// This text is printed below the options by --help; the exit statuses it lists must stay in step
// with exit_report and exit_usage as main returns them.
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

// The options that later options and the checks after parsing refer to.
struct Given {
    // These point to options owned by the App and stay null until the add_ functions set them, so
    // those functions must run in the order main calls them.
    CLI::Option *logs = nullptr, *dir = nullptr, *record = nullptr, *list = nullptr;
    CLI::Option *trace_sender = nullptr, *trace_receiver = nullptr;
    // This is set by the --version flag; any value true here means --version came with other
    // arguments.
    bool version = false;
};

// An option naming a file (to write, or a trace to read); --list takes
// none.
CLI::Option* add_file_option(CLI::App& app, const char* name, std::string& path, const std::string& help,
                             const Given& given) {
    // given.list is read when this runs, so every file option must be added after --list:
    // add_record_options sets it before --csv and --svg, and add_source_options runs later.
    return app.add_option(name, path, help)->type_name("FILE")->excludes(given.list);
}

// What is read and which of its records: the logs, the folder, the record,
// and the forms the report takes.
void add_record_options(CLI::App& app, Options& options, Given& given) {
    // Two log files are expected, but the count is not limited here; check_command_line refuses
    // any count other than 0 or 2.
    given.logs =
        app.add_option("LOG", options.logs,
                       "SENDLOG RECEIVELOG: the sender's and the receiver's log file of one "
                       "measurement, in either order")
            ->type_name("");
    // --dir and LOG exclude each other, since the folder is only read when no LOG is given.
    given.dir = app.add_option("--dir", options.dir,
                   "Folder whose log files are read when no LOG is given (default: the current "
                   "folder)")
        ->type_name("DIR")
        ->excludes(given.logs);
    // A value of 0 passes the parser and is refused later, in check_command_line.
    given.record = app.add_option("--record", options.record,
                   "Which record of each file to report: the N-th, counted from 1; a negative N "
                   "counts from the end (default -1, the last)")
        ->type_name("N");
    given.list =
        app.add_flag("--list", options.list,
                     "Print every record of the files instead, one line each: index, kind, begin "
                     "time, complete, unfinished or damaged, counts");
    app.add_flag("--json", options.json,
                 "Print the report (or the --list or --history) as JSON instead of text");
    add_file_option(app, "--csv", options.csv,
                    "Also write one row per datagram to FILE: direction, index, send delay, "
                    "arrival delay, D (ms); with --history one row per run",
                    given);
    add_file_option(app, "--svg", options.svg,
                    "Also write a picture to FILE: the delays as sent and as received against "
                    "time with inferred losses marked, D against time, and how often each delay "
                    "occurred (logarithmic count scale); with --history the figures across the runs",
                    given);

    // --history reports every pair of records, so it cannot go with --list; --record and the
    // traces are refused after parsing, once their counts are known.
    app.add_flag("--history", options.history,
                     "Report every run instead of one: a row per pair of records (record i of the one "
                     "file with record i of the other): begin time, datagrams sent and received, loss "
                     "%, jitter, PDV p95 - p50; --csv writes the rows, --svg draws them across the runs")
        ->excludes(given.list);
}

// Other sources than a pair of logs (traces, a mesh), the OpenMetrics
// output and the version.
void add_source_options(CLI::App& app, Options& options, Given& given) {
    given.trace_sender =
        add_file_option(app, "--trace-sender", options.trace_sender,
                        "The sending program's trace (its --trace FILE): with --trace-receiver, the "
                        "report adds every figure in microseconds from the two traces; without LOGs, "
                        "the traces alone. Without these options, traces beside the logs under the "
                        "logs' names with .trace for .txt are read when the latest records are reported",
                        given);
    given.trace_receiver =
        add_file_option(app, "--trace-receiver", options.trace_receiver, "The receiving program's trace", given);
    // Each trace option needs the other, so giving only one is a parse error; this also lets
    // check_command_line test the sender's count alone.
    given.trace_sender->needs(given.trace_receiver);
    given.trace_receiver->needs(given.trace_sender);
    // Options excluded by name ("--history", "--dir") must already be on the App, which holds
    // because add_record_options runs first; the trace pointers were set just above.
    app.add_option("--mesh", options.mesh,
                   "Report a mesh instead: DIR holds a folder SERVER__CLIENT for each ordered pair of "
                   "hosts (or several such runs, a folder each): loss %, received rate, jitter and PDV "
                   "p95 - p50 of every pair as matrices; --csv writes a row per measurement, --svg "
                   "heat maps of the newest run")
        ->type_name("DIR")
        ->excludes(given.logs)
        ->excludes(given.list)
        ->excludes("--history")
        ->excludes("--dir")
        ->excludes(given.record)
        ->excludes(given.trace_sender)
        ->excludes(given.trace_receiver);
    // --openmetrics is refused with --history; with --mesh it is allowed and writes the newest
    // run's figures.
    add_file_option(app, "--openmetrics", options.openmetrics,
                    "Also write the figures to FILE in the OpenMetrics text format (for the node "
                    "exporter's textfile collector); with --mesh those of the newest run",
                    given)
        ->excludes("--history");
    // The flag exists so that --version among other arguments parses and then fails in
    // check_command_line; given alone, it is answered in main before parsing.
    app.add_flag("--version", given.version,
                 "Print the program's name and version and exit; only as the sole argument");
}

// What the parser cannot say alone: the command line judged as a whole.
// Throws CLI::ValidationError.
void check_command_line(Options& options, const Given& given) {
    // Any --version seen here came with other arguments, since main answers the lone one before
    // the parser is built.
    if (given.version) throw CLI::ValidationError("--version", "asks for the version only as the sole argument");
    // For example, one LOG gives "give two log files (SENDLOG RECEIVELOG) or none, not 1".
    if (options.logs.size() != 0 && options.logs.size() != 2)
        throw CLI::ValidationError("LOG", "give two log files (SENDLOG RECEIVELOG) or none, not " +
                                              std::to_string(options.logs.size()));
    if (options.record == 0)
        throw CLI::ValidationError("--record", "records count from 1 (or from -1 at the end); "
                                               "there is no record 0");
    // Testing the sender's count is enough: because of the needs() pairing, a trace given alone
    // fails during parsing and never gets this far.
    if (options.history && given.trace_sender->count() > 0)
        throw CLI::ValidationError("--history", "reports the logs' records; a trace holds one run only");
    // count() tells whether --record was written on the command line, so even a value equal to the
    // default is refused.
    if (options.history && given.record->count() > 0)
        throw CLI::ValidationError("--history", "reports every record; it does not take --record");
    // This is taken from the count, not the value, so an explicit --dir that names the current
    // folder still counts as given.
    options.dir_given = given.dir->count() > 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Alone it asks for the version; next to anything else the command line
    // is judged as a whole, and the flag below refuses it.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pulsereport %s\n", PULSE_VERSION);
        return exit_report;
    }
    start_run();
    Options options;
    Given given;
    CLI::App app{description, "pulsereport"};
    app.footer(footer);
    app.get_formatter()->column_width(24);
    add_record_options(app, options, given);
    add_source_options(app, options, given);
    // Parsing and the whole-line checks share one handler, so a ValidationError thrown by
    // check_command_line is reported like a parser error.
    try {
        app.parse(argc, argv);
        check_command_line(options, given);
    } catch (const CLI::CallForHelp&) {
        // Help goes to standard output and counts as success.
        std::fputs(app.help().c_str(), stdout);
        return exit_report;
    } catch (const CLI::ParseError& e) {
        error_line(e.what());
        std::fputs("Run with --help for the options.\n", stderr);
        return exit_usage;
    }
    // The status that run returns becomes the program's exit status.
    return run(options);
}
