// What the reliability tests need beyond the shared test support: a private
// network namespace with its own UDP counters; a relay that loses chosen
// datagrams; and waits on a socket's receive queue, a process and a file.
#ifndef TESTS_RELIABILITY_HARNESS_H
#define TESTS_RELIABILITY_HARNESS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace reliability {

using testing_support::Process;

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

using testing_support::receive_queue_bytes;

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

// Waits until the process sleeps in a system call (state S in
// /proc/PID/stat): it has settled into its first wait. True when it does.
bool wait_until_sleeping(const Process& p, int timeout_ms);

// Waits until the process is blocked writing into a pipe that nobody
// empties. Empty when it is; otherwise what it waited on last, for the
// failure message.
std::string wait_until_writing_a_full_pipe(const Process& p, int timeout_ms);

// Makes a FIFO at `path` and opens its read end without ever reading it: a
// program's writes to it fill the pipe and then wait. The read end's
// descriptor, or -1 when either step failed.
int open_unread_fifo(const std::string& path);

// Re-reads a file until it equals `text` or the time is up.
bool wait_for_file(const std::string& path, const std::string& text, int timeout_ms);

}  // namespace reliability

#endif
