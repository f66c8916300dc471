// pulsehub: the server end of a measurement. Four arguments stream paced
// payload datagrams to whoever sends the start request (download); one
// argument receives and times what a client streams here (upload).
#include <cstdio>
#include <string>

#include "measure.h"

namespace {

const char usage_text[] =
    "usage downloading: pulsehub port datagrams timetosleep messagetosend\n"
    "usage uploading: pulsehub port";

const char bind_failure[] = "Could not bind name to socket.\n";

int download(char** args) {
    std::printf("%s\n", args[0]);
    std::uint16_t port;
    std::int32_t requested;
    double pause;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);
    if (!parse_count(args[1], requested)) reject_argument("datagram count", args[1]);
    if (!parse_pause(args[2], pause)) reject_argument("pause", args[2]);
    const std::string payload = std::string(args[3]) + "\r\n";

    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure);
    static RunLog log;
    open_run_log(log, "serverlogdown.txt", "Downloading: \n", &endpoint);
    const sockaddr_in destination = wait_for_start(endpoint, log);
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    send_run(endpoint, destination, log, start_mark, requested, pause, payload.c_str(),
             payload.size());
    return exit_success;
}

int upload(char** args) {
    std::uint16_t port;
    if (!parse_port(args[0], port)) reject_argument("port", args[0]);

    // The start mark comes before the endpoint exists, so the elapsed value
    // includes the set-up and all waiting for the first datagram.
    static RunLog log;
    open_run_log(log, "serverlogup.txt", "Uploading:\n", nullptr);
    const std::uint32_t start_mark = write_start_time(log, nullptr);
    Endpoint endpoint;
    open_endpoint(endpoint, port, bind_failure);
    receive_run(endpoint, log, start_mark);
    return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return exit_success;
    }
    if (asks_for_version(argc, argv)) {
        print_version("pulsehub");
        return exit_success;
    }
    start_program();
    char** args = argv + 1;
    switch (argc - 1) {
    case 4:
        return download(args);
    case 1:
        return upload(args);
    default:
        std::fputs(usage_text, stdout);
        return exit_usage;
    }
}
