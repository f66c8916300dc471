// pulsehub: the server end of a measurement. Four arguments stream paced
// payload datagrams to whoever sends the start request (download); one
// argument receives and times what a client streams here (upload).
#include <cstdio>
#include <cstring>
#include <string>

#include "measure.h"

using namespace pulse;

namespace {

const char usage_text[] =
    "usage downloading: pulsehub port datagrams timetosleep messagetosend\n"
    "usage uploading: pulsehub port";

// --help: the usage text and the options. A wrong command line still gets
// the usage text alone, byte for byte as it always was.
const char options_text[] =
    "\noptions, before the arguments (\"--\" ends them):\n"
    "  -6, --ipv6          IPv6: bind the host name's first IPv6 address, and read\n"
    "                      --bind and --allow as IPv6 (:: listens on every interface)\n"
    "  -b, --bind ADDRESS  bind this IPv4 address instead of the host name's first\n"
    "                      address; 0.0.0.0 listens on every interface\n"
    "  -v, --verbose       on standard error: the address bound, the reason behind\n"
    "                      a failure, progress and a summary\n"
    "  --allow ADDRESS[/PREFIX]\n"
    "                      only a start request from ADDRESS (or the network\n"
    "                      ADDRESS/PREFIX) starts the stream; an upload counts\n"
    "                      only datagrams from there (up to 64 times)\n"
    "  --serve             after a run, wait for the next one on the same socket;\n"
    "                      each run appends its record (a download needs --allow)\n"
    "  --runs N            with --serve: end after N runs\n"
    "  --max-starts N      with --serve: streams one source may start a minute\n"
    "                      (default 30)\n"
    "  --trace FILE        write a line for every datagram, with nanosecond times,\n"
    "                      to FILE (emptied once this run holds it)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n";

const char bind_failure[] = "Could not bind name to socket.\n";

void allow_only(Endpoint& endpoint, const Options& options) {
    if (options.allow.count != 0) endpoint.allow = &options.allow;
}

const char serve_needs_allow[] =
    "--serve in download mode needs --allow: a served download answers an 8-byte start "
    "request, whose source anyone can forge, with a whole stream, so without a list of the "
    "clients it would be a traffic amplifier\n";

// What a served server keeps from run to run.
struct Serving {
    std::int32_t run = 0;          // runs begun
    int status = exit_success;     // the first failure's, or success
};

// After a run that ended `end`: true when serving goes on. A failed run
// is said on standard error and serving goes on; a lost log or a stop ends
// it, with every record as complete as a single run would leave it.
bool after_run(Serving& serving, RunEnd end, Endpoint& endpoint, RunLog& log,
               const Options& options) {
    if (end == RunEnd::interrupted) end_interrupted(&endpoint, &log);
    if (end == RunEnd::lost) end_record_lost(log, &endpoint);
    if (end == RunEnd::failed) {
        if (serving.status == exit_success) serving.status = exit_failure;
        char line[160];
        const int n = std::snprintf(line, sizeof line, "pulsehub: run %ld failed %s; serving goes on\n",
                                    static_cast<long>(serving.run),
                                    log.record_begun ? "and its record stays unfinished"
                                                     : "before its record began");
        if (n > 0 && static_cast<std::size_t>(n) < sizeof line)
            console_say(line, static_cast<std::size_t>(n));
    }
    log.record_begun = false;
    return options.runs == 0 || serving.run < options.runs;
}

// The socket of a served run: the one of the runs before, unless a failed
// end-marker send released it; then the port is bound again.
void ready_endpoint(Endpoint& endpoint, std::uint16_t port, const Options& options) {
    endpoint.dropped = 0;
    if (!endpoint.released) return;
    open_endpoint(endpoint, port, bind_failure, bind_address(options), options.family);
    allow_only(endpoint, options);
}

// Ends serving after its last run.
[[noreturn]] void end_serving(const Serving& serving, Endpoint& endpoint, RunLog& log) {
    const bool kept = close_run_log(log);
    close_endpoint(endpoint);
    end_process(kept ? serving.status : exit_failure);
}

// --serve, download: one start request after another, each answered with
// a run whose record is written only once its start request has come, so
// a stop while waiting leaves every record complete.
[[noreturn]] void serve_download(Endpoint& endpoint, RunLog& log, std::uint16_t port,
                                 std::int32_t requested, double pause, const std::string& payload,
                                 const Options& options) {
    static StartLimiter limiter;
    limiter.per_minute = options.max_starts;
    Serving serving;
    RunEnd end = RunEnd::complete;
    do {
        ready_endpoint(endpoint, port, options);
        ++serving.run;
        platform::Address destination{};
        end = wait_for_start(endpoint, log, destination, &limiter);
        if (end == RunEnd::complete) {
            begin_run_log(log, "Downloading: \n", &endpoint);
            if (record_lost(log)) end_record_lost(log, &endpoint);
            report_start_request(endpoint, destination);
            const std::uint32_t start_mark = write_start_time(log, &endpoint);
            if (record_lost(log)) end_record_lost(log, &endpoint);
            end = send_run(endpoint, destination, log, start_mark, requested, pause,
                           payload.c_str(), payload.size());
        }
    } while (after_run(serving, end, endpoint, log, options));
    end_serving(serving, endpoint, log);
}

// --serve, upload: one stream after another on the same socket.
[[noreturn]] void serve_upload(std::uint16_t port, const Options& options) {
    static RunLog log;
    acquire_run_log(log, "serverlogup.txt", nullptr);
    log.serving = true;
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, bind_address(options), options.family);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    StrayMarkers stray;
    Serving serving;
    RunEnd end = RunEnd::complete;
    do {
        ready_endpoint(endpoint, port, options);
        ++serving.run;
        end = receive_served(endpoint, log, "Uploading:\n", stray);
    } while (after_run(serving, end, endpoint, log, options));
    end_serving(serving, endpoint, log);
}

int download(char** args, const Options& options) {
    // A script reading the echo through a pipe sees it while the server
    // waits; a standard output that cannot take it now gets it later.
    console_print(args[0]);
    console_print("\n");
    std::uint16_t port;
    std::int32_t requested;
    double pause;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);
    if (!parse_count(args[1], requested)) reject_argument("datagram count", args[1]);
    if (!parse_pause(args[2], pause)) reject_argument("pause", args[2]);
    const std::string payload = std::string(args[3]) + "\r\n";

    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, bind_address(options), options.family);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    // The trace only once the log is this run's: it is then known not to
    // be the log, nor held by another run.
    static RunLog log;
    acquire_run_log(log, "serverlogdown.txt", &endpoint);
    if (options.serve) {
        log.serving = true;
        serve_download(endpoint, log, port, requested, pause, payload, options);
    }
    static TraceWriter trace;
    if (options.trace != nullptr) {
        open_trace(trace, options.trace, log, &endpoint);
        start_trace(trace, endpoint, log, "pulsehub", "download", false);
    }
    begin_run_log(log, "Downloading: \n", &endpoint);
    platform::Address destination{};
    const RunEnd waited = wait_for_start(endpoint, log, destination);
    if (waited != RunEnd::complete) end_process(run_status(waited));
    report_start_request(endpoint, destination);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    end_process(run_status(send_run(endpoint, destination, log, start_mark, requested, pause,
                                    payload.c_str(), payload.size())));
}

int upload(char** args, const Options& options) {
    std::uint16_t port;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);
    if (options.serve) serve_upload(port, options);

    // The start mark comes before the endpoint exists, so the elapsed value
    // includes the set-up and all waiting for the first datagram.
    static RunLog log;
    acquire_run_log(log, "serverlogup.txt", nullptr);
    static TraceWriter trace;
    if (options.trace != nullptr) open_trace(trace, options.trace, log, nullptr);
    begin_run_log(log, "Uploading:\n", nullptr);
    const std::uint32_t start_mark = write_start_time(log, nullptr);
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, bind_address(options), options.family);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    if (options.trace != nullptr) start_trace(trace, endpoint, log, "pulsehub", "upload", true);
    end_process(run_status(receive_run(endpoint, log, start_mark)));
}

bool valid_count(int count) { return count == 4 || count == 1; }

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams_or_end();
    OptionRules rules;
    rules.bind_any = true;
    rules.allow = true;
    rules.serve = true;
    const Options options = read_options_or_end(argc, argv, rules);
    const ProgramTexts texts{"pulsehub", usage_text, options_text};
    const auto [args, count] = positional_arguments(argc, argv, options);
    if (answered_help_or_version({args, count}, texts)) return exit_success;
    if (options.serve && count == 4 && options.allow.count == 0) {
        console_print(serve_needs_allow);
        end_process(exit_usage);
    }
    // A trace holds one run, emptied as it begins; many runs would each
    // wipe the one before.
    if (options.serve && options.trace != nullptr && (count == 4 || count == 1)) {
        console_print("--trace records a single run and cannot be used with --serve\n");
        end_process(exit_usage);
    }
    start_program();
    if (options.verbose) start_verbose("pulsehub", nullptr);
    switch (count) {
    case 4:
        return download(args, options);
    case 1:
        return upload(args, options);
    default:
        return refuse_argument_count(texts, options, count, valid_count);
    }
}
