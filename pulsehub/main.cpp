// pulsehub: the server end of a measurement. Four arguments stream paced
// payload datagrams to whoever sends the start request (download); one
// argument receives and times what a client streams here (upload).
#include <cstdio>
#include <cstring>
#include <string>

#include "measure.h"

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
    "                      an upload counts only datagrams from ADDRESS\n"
    "  --trace FILE        write a line for every datagram, with nanosecond times,\n"
    "                      to FILE (emptied first)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n";

const char bind_failure[] = "Could not bind name to socket.\n";

void allow_only(Endpoint& endpoint, const Options& options) {
    if (!options.allow_given) return;
    endpoint.allow_only = true;
    std::memcpy(endpoint.allowed, options.allow, 4);
}

int download(char** args, const Options& options) {
    std::printf("%s\n", args[0]);
    // A script reading the echo through a pipe sees it while the server waits.
    std::fflush(stdout);
    std::uint16_t port;
    std::int32_t requested;
    double pause;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);
    if (!parse_count(args[1], requested)) reject_argument("datagram count", args[1]);
    if (!parse_pause(args[2], pause)) reject_argument("pause", args[2]);
    const std::string payload = std::string(args[3]) + "\r\n";

    static Trace trace;
    if (options.trace != nullptr) open_trace(trace, options.trace);
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, options.bind_given ? options.bind : nullptr);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    if (options.trace != nullptr) start_trace(trace, endpoint, "pulsehub", "download", false);
    static RunLog log;
    open_run_log(log, "serverlogdown.txt", "Downloading: \n", &endpoint);
    if (options.trace != nullptr) log.trace = &trace;
    const sockaddr_in destination = wait_for_start(endpoint, log);
    report_start_request(endpoint, destination);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    send_run(endpoint, destination, log, start_mark, requested, pause, payload.c_str(),
             payload.size());
    return exit_success;
}

int upload(char** args, const Options& options) {
    std::uint16_t port;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);

    static Trace trace;
    if (options.trace != nullptr) open_trace(trace, options.trace);
    // The start mark comes before the endpoint exists, so the elapsed value
    // includes the set-up and all waiting for the first datagram.
    static RunLog log;
    open_run_log(log, "serverlogup.txt", "Uploading:\n", nullptr);
    const std::uint32_t start_mark = write_start_time(log, nullptr);
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure, options.bind_given ? options.bind : nullptr);
    allow_only(endpoint, options);
    report_bound(endpoint, options.bind_given);
    if (options.trace != nullptr) {
        start_trace(trace, endpoint, "pulsehub", "upload", true);
        log.trace = &trace;
    }
    receive_run(endpoint, log, start_mark);
    return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    OptionRules rules;
    rules.bind_any = true;
    rules.allow = true;
    const Options options = read_options(argc, argv, rules);
    if (options.invalid != nullptr) reject_argument(options.invalid, options.invalid_text);
    // The positional arguments as if they stood alone: args[0] is the
    // first of them.
    char** args = argv + options.first_argument;
    const int count = argc - options.first_argument;
    if (asks_for_help(count + 1, args - 1)) {
        std::fputs(usage_text, stdout);
        std::fputs(options_text, stdout);
        return exit_success;
    }
    if (asks_for_version(count + 1, args - 1)) {
        print_version("pulsehub");
        return exit_success;
    }
    start_program();
    if (options.verbose) start_verbose("pulsehub", nullptr);
    switch (count) {
    case 4:
        return download(args, options);
    case 1:
        return upload(args, options);
    default:
        std::fputs(usage_text, stdout);
        return exit_usage;
    }
}
