// Test support: real processes in a temporary folder, a UDP test peer on
// the host's own (loopback) address, and bounded waits for both.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A folder removed with everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A started program whose standard output and error are collected.
struct Process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    bool finished = false;
    bool timed_out = false;
    int exit_status = -1;    // when it exited
    int term_signal = 0;     // when a signal ended it
    long max_rss_kb = 0;     // peak resident memory the kernel recorded
    // With Launch::full_stream: the read end of that stream's pipe, which
    // the test reads only when it chooses (read_held), and how many filler
    // bytes filled the pipe before the start.
    int held_fd = -1;
    std::size_t held_filler = 0;
};

// What a program is started under besides its arguments and folder.
struct Launch {
    // Held to file permissions even when run by root (which would otherwise
    // write anywhere): it starts without the capabilities that override them.
    bool file_permissions = false;
    long file_size_limit = -1;  // >= 0: RLIMIT_FSIZE in bytes
    std::string host_name;      // non-empty: own UTS and network namespaces
                                // with this host name (needs root)
    // With host_name: this file stands in for /etc/resolv.conf (in a mount
    // namespace of the program's own), and a name server on 127.0.0.1:53 of
    // its network namespace takes every query and never answers.
    std::string silent_resolver_conf;
    // Standard streams (0, 1, 2) the program starts with closed, as under
    // `<&-`, `>&-` and `2>&-`.
    std::vector<int> closed;
    // 1 or 2: that stream is a pipe filled to the brim before the start,
    // which nobody reads until the test calls read_held.
    int full_stream = 0;
};

// Starts `binary` with `args` in folder `cwd`, set up as `how` says. SIGXFSZ
// is at its default action in the child, so a program that does not guard
// against it dies of it.
Process start(const std::string& binary, const std::vector<std::string>& args,
              const std::string& cwd, const Launch& how = {});

// Waits for the process to end, collecting its output, at most
// `timeout_ms`; past that it is killed (by its pid) and marked timed out.
void finish(Process& p, int timeout_ms);

// start + finish.
Process run(const std::string& binary, const std::vector<std::string>& args,
            const std::string& cwd, int timeout_ms = 20000);

// Reads output the process has written so far, waiting up to `timeout_ms`
// until `out` contains `text`. True when it does.
bool wait_for_output(Process& p, const std::string& text, int timeout_ms);

// Everything the held stream's pipe holds or gets within `timeout_ms`,
// until the program has closed it: the filler first.
std::string read_held(Process& p, int timeout_ms);

// Sends `signo` to the process (by its pid).
void signal_process(const Process& p, int signo);

// The first IPv4 address the host's own name resolves to, as the programs
// find it, in dotted form; empty when there is none.
std::string host_address_text();
// True when that address is in 127.0.0.0/8, the only place tests may send.
bool host_is_loopback();

// A UDP port on the host address that is free right now.
std::uint16_t free_port();

// Bytes waiting in the receive queue of the UDP socket bound to `port`, as
// /proc/net/udp shows it, or -1 when no socket holds the port.
long receive_queue_bytes(std::uint16_t port);

// Waits until some socket is bound to UDP `port`.
bool wait_for_bound_port(std::uint16_t port, int timeout_ms);

struct Datagram {
    std::string bytes;
    std::uint16_t from_port = 0;
    std::uint32_t from_addr = 0;  // network order
    double at_ms = 0;             // monotonic arrival time
};

// A test peer: a UDP socket bound to the host address (a given port or
// one the system picks).
struct Peer {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Peer(std::uint16_t bind_port = 0);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void send(std::uint16_t to_port, const std::string& bytes) const;
    std::optional<Datagram> receive(int timeout_ms) const;
};

double now_ms();

// A datagram text followed by its NUL.
inline std::string with_nul(const std::string& text) { return text + std::string(1, '\0'); }

// Patterns of the records on disk (std::regex, whole file).
inline const std::string time_line =
    "Beginning Time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n";
// `count` delay values, each followed by one space.
std::string delays(int count);
// The header of a client log: the mode line and the client's own address.
std::string client_header(const std::string& mode);
bool matches(const std::string& text, const std::string& pattern);

// A test that drives the programs: skipped unless they bind a loopback
// address, with a folder of its own to run them in.
class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override;
    TempDir dir;
};

}  // namespace testing_support

#endif
