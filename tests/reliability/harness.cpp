/*
 * Implements the helpers the reliability tests use. A constructor and destructor pair moves the
 * calling thread into a new network namespace and back. A parser reads the two UDP lines of
 * /proc/net/snmp. A relay thread forwards datagrams between two peers while discarding and
 * counting end markers. The remaining helpers re-read /proc or a file every few milliseconds until
 * a condition holds or their deadline passes.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace reliability {

using namespace testing_support;

PrivateNetwork::PrivateNetwork() {
    // Without root, or when a step fails, active stays false; home stays open only once unshare
    // succeeded, and only then does the destructor switch back.
    if (geteuid() != 0) return;
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return;
    if (unshare(CLONE_NEWNET) != 0) {
        close(home);
        home = -1;
        return;
    }
    // A new namespace has its loopback down.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The ioctls read the current flags, add IFF_UP through the comma expression, and write them
    // back; short-circuiting skips both when the socket failed.
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (s >= 0) close(s);
    // Even when active is false here, home is set, so the destructor still returns to the original
    // namespace.
    active = up;
}

PrivateNetwork::~PrivateNetwork() {
    if (home < 0) return;
    // unshare and setns act on the calling thread, so the destructor belongs on the constructing
    // thread.
    setns(home, CLONE_NEWNET);
    close(home);
}

UdpCounters udp_counters() {
    std::istringstream lines(read_file("/proc/net/snmp"));
    std::string names, values, line;
    while (std::getline(lines, line)) {
        // The file has two Udp: lines: the first holds the names and the second the values in the
        // same order.
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) names = line;
        else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    UdpCounters c;
    // Words pair by position; the leading Udp: tokens match no name. Without Udp: lines, every
    // counter stays 0.
    while (n >> name && v >> value) {
        const std::uint64_t x = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "InDatagrams") c.in_datagrams = x;
        if (name == "NoPorts") c.no_ports = x;
        if (name == "InErrors") c.in_errors = x;
        if (name == "RcvbufErrors") c.rcvbuf_errors = x;
    }
    return c;
}

bool wait_for_empty_queue(std::uint16_t port, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (receive_queue_bytes(port) != 0) {
        // Polls every 1 ms; false only when bytes are still queued after the deadline.
        if (now_ms() > deadline) return false;
        usleep(1000);
    }
    return true;
}

namespace {

bool is_end_marker(const std::string& bytes) {
    // Only the first 10 bytes are compared, so a longer datagram that starts with the marker also
    // counts as one.
    return bytes.compare(0, 10, with_nul("THE END\r\n")) == 0;
}

}  // namespace

MarkerEatingRelay::MarkerEatingRelay(std::uint16_t server_port_) : server_port(server_port_) {
    worker = std::thread([this] {
        std::uint16_t client_port = 0;
        // Bounded like every wait of a test: the relay outlives no test.
        const double deadline = now_ms() + 60000;
        // The 20 ms poll timeout means stop is noticed within about 20 ms.
        while (!stop && now_ms() < deadline) {
            pollfd fds[2] = {{client_side.fd, POLLIN, 0}, {server_side.fd, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents != 0) {
                if (auto d = client_side.receive(0)) {
                    // Recorded before the marker check, so replies follow the client's latest port
                    // even when its datagram was eaten.
                    client_port = d->from_port;
                    if (is_end_marker(d->bytes)) ++markers_lost;
                    else {
                        server_side.send(server_port, d->bytes);
                        ++forwarded;
                    }
                }
            }
            if (fds[1].revents != 0) {
                if (auto d = server_side.receive(0)) {
                    if (is_end_marker(d->bytes)) ++markers_lost;
                    else if (client_port != 0) {
                        client_side.send(client_port, d->bytes);
                        ++forwarded;
                    }
                }
            }
        }
    });
}

MarkerEatingRelay::~MarkerEatingRelay() {
    stop = true;
    worker.join();
}

bool still_running(const Process& p) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped for a later wait; with WNOHANG, si_pid stays 0 while it
    // runs. A waitid failure counts as ended.
    if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

bool wait_until_sleeping(const Process& p, int timeout_ms) {
    const std::string stat = "/proc/" + std::to_string(p.pid) + "/stat";
    const double deadline = now_ms() + timeout_ms;
    for (;;) {
        // "pid (name) S ...": the state follows the last parenthesis.
        const std::string line = read_file(stat);
        // Example: in "7 (a) b) S 1", the last ')' is followed by a space, then S at close+2.
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        if (now_ms() > deadline) return false;
        usleep(5000);
    }
}

std::string wait_until_writing_a_full_pipe(const Process& p, int timeout_ms) {
    const std::string path = "/proc/" + std::to_string(p.pid) + "/wchan";
    const double deadline = now_ms() + timeout_ms;
    for (;;) {
        // The kernel names the wait pipe_write (anon_pipe_write in newer ones).
        const std::string wchan = read_file(path);
        if (wchan.find("pipe_write") != std::string::npos) return {};
        if (now_ms() > deadline) return wchan.empty() ? "(no wait channel)" : wchan;
        usleep(10000);
    }
}

int open_unread_fifo(const std::string& path) {
    // Fails when the path already exists.
    if (mkfifo(path.c_str(), 0644) != 0) return -1;
    // Non-blocking, so that opening needs no writer yet.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool wait_for_file(const std::string& path, const std::string& text, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (read_file(path) != text) {
        if (now_ms() > deadline) return false;
        usleep(5000);
    }
    return true;
}

}  // namespace reliability
