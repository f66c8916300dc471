// What the reliability tests need beyond the shared test support: programs
// started under a file-size limit, another user or a host name of their own;
// a private network namespace with its own UDP counters; a relay that loses
// chosen datagrams; and a socket's receive queue read from /proc.
#ifndef TESTS_RELIABILITY_HARNESS_H
#define TESTS_RELIABILITY_HARNESS_H

#include <atomic>
#include <regex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace reliability {

using testing_support::Process;

struct Launch {
    bool file_permissions = false; // held to file permissions even as root
    long file_size_limit = -1;     // >= 0: RLIMIT_FSIZE in bytes
    std::string host_name;         // non-empty: own UTS and network namespaces
                                   // with this host name (needs root)
};

// Starts `binary` like testing_support::start, with the extra set-up of
// `launch` done in the child; the result works with testing_support::finish.
// SIGXFSZ is left at its default action, so a program that does not guard
// against it dies of it.
Process launch(const std::string& binary, const std::vector<std::string>& args,
               const std::string& cwd, const Launch& how);

// A finished program with the peak resident memory the kernel recorded.
struct Measured {
    int exit_status = -1;
    int term_signal = 0;
    bool timed_out = false;
    long max_rss_kb = 0;
    std::string out;
};

// Waits (at most `timeout_ms`, then kills it by pid) for a process started
// with testing_support::start and reads its resource usage. Its output is
// collected as it runs, so a chatty program cannot block on a full pipe.
Measured finish_measured(Process& p, int timeout_ms);

// Moves this thread (and every thread and child it starts afterwards) into a
// fresh network namespace whose loopback is up, and back on destruction.
// Inside, /proc/net/snmp counts only the traffic of this test. Needs root;
// `active` tells whether it worked.
struct PrivateNetwork {
    bool active = false;
    int home = -1;
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
};

struct UdpCounters {
    std::uint64_t in_datagrams = 0;
    std::uint64_t no_ports = 0;
    std::uint64_t in_errors = 0;
    std::uint64_t rcvbuf_errors = 0;
};
UdpCounters udp_counters();  // of the current network namespace

// Bytes waiting in the receive queue of the UDP socket bound to `port`, or
// -1 when no socket holds it.
long receive_queue_bytes(std::uint16_t port);

// Waits until the socket on `port` has taken every queued datagram.
bool wait_for_empty_queue(std::uint16_t port, int timeout_ms);

// Forwards datagrams between a client and a server port, losing every end
// marker in both directions. The client talks to `client_side.port`; what the
// server sends back is forwarded to the client's latest address.
struct MarkerEatingRelay {
    testing_support::Peer client_side;
    testing_support::Peer server_side;
    std::uint16_t server_port;
    std::atomic<int> forwarded{0};
    std::atomic<int> markers_lost{0};
    std::atomic<bool> stop{false};
    std::thread worker;
    explicit MarkerEatingRelay(std::uint16_t server_port);
    ~MarkerEatingRelay();
};

// True while the process has not ended (checked without reaping it).
bool still_running(const Process& p);

// Re-reads a file until it equals `text` or the time is up.
bool wait_for_file(const std::string& path, const std::string& text, int timeout_ms);

// Patterns of the records on disk (std::regex, whole file).
inline const std::string time_line =
    "Beginning Time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n";
// `count` delay values, each followed by one space.
std::string delays(int count);
// The header of a client log: the mode line and the client's own address.
std::string client_header(const std::string& mode);
bool matches(const std::string& text, const std::string& pattern);

}  // namespace reliability

#endif
