// pulsetap: the client end of a measurement. Two arguments ask the server
// for a stream and time its arrival (download); five arguments stream paced
// payload datagrams to the server (upload).
#include <cstdio>
#include <string>

#include "measure.h"

using namespace pulse;

namespace {

const char usage_text[] =
    "usage: pulsetap port ipaddress\n"
    "usage: pulsetap port serverip datagrams timetosleep message\n";

// --help: the usage text and the options. A wrong command line still gets
// the usage text alone, byte for byte as it always was.
const char options_text[] =
    "options, before the arguments (\"--\" ends them):\n"
    "  -6, --ipv6          IPv6: the server address is an IPv6 literal (a zone may\n"
    "                      follow, fe80::1%eth0), --bind too; the host name's\n"
    "                      first IPv6 address is bound\n"
    "  -b, --bind ADDRESS  bind this IPv4 address of this host instead of the host\n"
    "                      name's first address (not a broadcast or multicast one)\n"
    "  -v, --verbose       on standard error: the address bound, the reason behind\n"
    "                      a failure, progress and a summary\n"
    "  --trace FILE        write a line for every datagram, with nanosecond times,\n"
    "                      to FILE (emptied once this run holds it)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n";

const char bind_failure[] = "Cannot bind address to socket.\n";

// The server's address: dotted IPv4, or under -6 an IPv6 literal with an
// optional zone. No name is looked up either way.
platform::Address read_server(const char* port_text, const char* address_text, int family) {
    std::uint16_t port;
    unsigned char bytes[16];
    std::uint32_t scope = 0;
    if (!parse_port(port_text, port)) reject_argument("port", port_text);
    if (!(family == 6 ? parse_address6(address_text, bytes, &scope)
                      : parse_address(address_text, bytes)))
        reject_argument("server address", address_text);
    return platform::make_socket_address(family, bytes, port, scope);
}

// The client's endpoint (on the address --bind names, if any), then its
// log and trace. The header names the client's own bound address, never
// the server's. The trace (--trace, or none) is opened only once the log
// is this run's: it is then known not to be the log, nor held by another
// run.
void open_client(Endpoint& endpoint, RunLog& log, TraceWriter& trace, const Options& options, const char* name,
                 const char* mode_line, const char* mode, bool receiving) {
    open_endpoint(endpoint, 0, bind_failure, bind_address(options), options.family);
    report_bound(endpoint, options.bind_given);
    acquire_run_log(log, name, &endpoint);
    if (options.trace != nullptr) {
        open_trace(trace, options.trace, log, &endpoint);
        start_trace(trace, endpoint, log, "pulsetap", mode, receiving);
    }
    char header[128];
    if (platform::address_family(endpoint.local) == 4) {
        const unsigned char* own = platform::address_bytes(endpoint.local);
        std::snprintf(header, sizeof header, "%sClient IP address: %d.%d.%d.%d\n", mode_line,
                      own[0], own[1], own[2], own[3]);
    } else {
        std::snprintf(header, sizeof header, "%sClient IP address: %s\n", mode_line,
                      address_text(endpoint.local, false).text);
    }
    begin_run_log(log, header, &endpoint);
}

int download(char** args, const Options& options) {
    const platform::Address server = read_server(args[0], args[1], options.family);
    if (options.verbose) start_verbose("pulsetap", &server);
    Endpoint endpoint;
    static RunLog log;
    static TraceWriter trace;
    open_client(endpoint, log, trace, options, "clientlogdown.txt", "Downloading\n", "download", true);
    // Sent once: a lost request leaves the client waiting, as designed.
    const std::int64_t sent_at = options.trace != nullptr ? platform::clock_ns() : 0;
    if (!send_datagram(endpoint, server, start_request, sizeof start_request - 1)) {
        report_failure("sendto", &server);
        end_with_failure("Error transmitting data.\n", &endpoint, &log);
    }
    if (options.trace != nullptr)
        trace_sent(trace, trace_start_request, 1, sizeof start_request, sent_at);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    const RunEnd end = receive_run(endpoint, log, start_mark);
    if (end == RunEnd::complete) console_print("Done");
    end_process(run_status(end));
}

int upload(char** args, const Options& options) {
    const platform::Address server = read_server(args[0], args[1], options.family);
    std::int32_t requested;
    double pause;
    if (!parse_count(args[2], requested)) reject_argument("datagram count", args[2]);
    if (!parse_pause(args[3], pause)) reject_argument("pause", args[3]);
    const std::string payload = std::string(args[4]) + "\r\n";
    if (options.verbose) start_verbose("pulsetap", &server);

    Endpoint endpoint;
    static RunLog log;
    static TraceWriter trace;
    open_client(endpoint, log, trace, options, "clientlogup.txt", "Uploading\n", "upload", false);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    end_process(run_status(
        send_run(endpoint, server, log, start_mark, requested, pause, payload.c_str(), payload.size())));
}

bool valid_count(int count) { return count == 2 || count == 5; }

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams_or_end();
    OptionRules rules;
    rules.bind_unicast = true;
    const Options options = read_options_or_end(argc, argv, rules);
    const ProgramTexts texts{"pulsetap", usage_text, options_text};
    const auto [args, count] = positional_arguments(argc, argv, options);
    if (answered_help_or_version({args, count}, texts)) return exit_success;
    start_program();
    switch (count) {
    case 2:
        return download(args, options);
    case 5:
        return upload(args, options);
    default:
        return refuse_argument_count(texts, options, count, valid_count);
    }
}
