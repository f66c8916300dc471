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
    "  -b, --bind ADDRESS  bind this IPv4 address instead of the host name's first\n"
    "                      address; 0.0.0.0 listens on every interface\n"
    "  -v, --verbose       on standard error: the address bound, the reason behind\n"
    "                      a failure, progress and a summary\n"
    "  --allow ADDRESS     only a start request from ADDRESS starts the stream;\n"
    "                      an upload counts only datagrams from ADDRESS (once)\n"
    "  --trace FILE        write a line for every datagram, with nanosecond times,\n"
    "                      to FILE (emptied once this run holds it)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n";

const char bind_failure[] = "Could not bind name to socket.\n";

void allow_only(Endpoint& endpoint, const Options& options) {
    if (!options.allow_given) return;
    endpoint.allow_only = true;
    std::memcpy(endpoint.allowed, options.allow, 4);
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
    open_endpoint(endpoint, port, bind_failure, options.bind_given ? options.bind : nullptr);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    // The trace only once the log is this run's: it is then known not to
    // be the log, nor held by another run.
    static RunLog log;
    acquire_run_log(log, "serverlogdown.txt", &endpoint);
    static TraceWriter trace;
    if (options.trace != nullptr) {
        open_trace(trace, options.trace, log, &endpoint);
        start_trace(trace, endpoint, log, "pulsehub", "download", false);
    }
    begin_run_log(log, "Downloading: \n", &endpoint);
    const sockaddr_in destination = wait_for_start(endpoint, log);
    report_start_request(endpoint, destination);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    send_run(endpoint, destination, log, start_mark, requested, pause, payload.c_str(),
             payload.size());
    end_process(exit_success);
}

int upload(char** args, const Options& options) {
    std::uint16_t port;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);

    // The start mark comes before the endpoint exists, so the elapsed value
    // includes the set-up and all waiting for the first datagram.
    static RunLog log;
    acquire_run_log(log, "serverlogup.txt", nullptr);
    static TraceWriter trace;
    if (options.trace != nullptr) open_trace(trace, options.trace, log, nullptr);
    begin_run_log(log, "Uploading:\n", nullptr);
    const std::uint32_t start_mark = write_start_time(log, nullptr);
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, options.bind_given ? options.bind : nullptr);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    if (options.trace != nullptr) start_trace(trace, endpoint, log, "pulsehub", "upload", true);
    receive_run(endpoint, log, start_mark);
    end_process(exit_success);
}

bool valid_count(int count) { return count == 4 || count == 1; }

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams_or_end();
    OptionRules rules;
    rules.bind_any = true;
    rules.allow = true;
    const Options options = read_options(argc, argv, rules);
    if (options.repeated != nullptr) {
        console_printf("%s\n", options.repeated);
        end_process(exit_usage);
    }
    if (options.invalid != nullptr) reject_argument(options.invalid, options.invalid_text);
    const ProgramTexts texts{"pulsehub", usage_text, options_text};
    const auto [args, count] = positional_arguments(argc, argv, options);
    if (answered_help_or_version({args, count}, texts)) return exit_success;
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
