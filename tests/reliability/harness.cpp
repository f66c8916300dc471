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
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace reliability {

using namespace testing_support;

Process launch(const std::string& binary, const std::vector<std::string>& args,
               const std::string& cwd, const Launch& how) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGXFSZ, SIG_DFL);
        if (!how.host_name.empty()) {
            if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) _exit(125);
            if (sethostname(how.host_name.c_str(), how.host_name.size()) != 0) _exit(125);
        }
        if (how.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(how.file_size_limit),
                               static_cast<rlim_t>(how.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (how.file_permissions && !drop_permission_override()) _exit(126);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Process p;
    p.pid = pid;
    p.out_fd = out[0];
    p.err_fd = err[0];
    return p;
}

namespace {

void drain(Process& p, int timeout_ms) {
    pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    int* fd[2] = {&p.out_fd, &p.err_fd};
    std::string* sink[2] = {&p.out, &p.err};
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (*fd[i] < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(*fd[i], buf, sizeof buf);
        if (n > 0) {
            sink[i]->append(buf, static_cast<std::size_t>(n));
        } else {
            close(*fd[i]);
            *fd[i] = -1;
        }
    }
}

}  // namespace

Measured finish_measured(Process& p, int timeout_ms) {
    Measured m;
    const double deadline = now_ms() + timeout_ms;
    int status = 0;
    rusage usage{};
    for (;;) {
        drain(p, 20);
        if (wait4(p.pid, &status, WNOHANG, &usage) == p.pid) break;
        if (now_ms() > deadline) {
            m.timed_out = true;
            kill(p.pid, SIGKILL);
            wait4(p.pid, &status, 0, &usage);
            break;
        }
    }
    while (p.out_fd >= 0 || p.err_fd >= 0) drain(p, 0);
    p.finished = true;
    if (WIFEXITED(status)) m.exit_status = p.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m.term_signal = p.term_signal = WTERMSIG(status);
    m.max_rss_kb = usage.ru_maxrss;
    m.out = p.out;
    return m;
}

PrivateNetwork::PrivateNetwork() {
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
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (s >= 0) close(s);
    active = up;
}

PrivateNetwork::~PrivateNetwork() {
    if (home < 0) return;
    setns(home, CLONE_NEWNET);
    close(home);
}

UdpCounters udp_counters() {
    std::istringstream lines(read_file("/proc/net/snmp"));
    std::string names, values, line;
    while (std::getline(lines, line)) {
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
    while (n >> name && v >> value) {
        const std::uint64_t x = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "InDatagrams") c.in_datagrams = x;
        if (name == "NoPorts") c.no_ports = x;
        if (name == "InErrors") c.in_errors = x;
        if (name == "RcvbufErrors") c.rcvbuf_errors = x;
    }
    return c;
}

long receive_queue_bytes(std::uint16_t port) {
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X", port);
    std::istringstream lines(read_file("/proc/net/udp"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, needle) != 0) continue;
        const std::size_t colon = queues.find(':');
        if (colon == std::string::npos) return -1;
        return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
    return -1;
}

bool wait_for_empty_queue(std::uint16_t port, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (receive_queue_bytes(port) != 0) {
        if (now_ms() > deadline) return false;
        usleep(1000);
    }
    return true;
}

namespace {

bool is_end_marker(const std::string& bytes) {
    return bytes.compare(0, 10, with_nul("THE END\r\n")) == 0;
}

}  // namespace

MarkerEatingRelay::MarkerEatingRelay(std::uint16_t server_port_) : server_port(server_port_) {
    worker = std::thread([this] {
        std::uint16_t client_port = 0;
        // Bounded like every wait of a test: the relay outlives no test.
        const double deadline = now_ms() + 60000;
        while (!stop && now_ms() < deadline) {
            pollfd fds[2] = {{client_side.fd, POLLIN, 0}, {server_side.fd, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents != 0) {
                if (auto d = client_side.receive(0)) {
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
    if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

bool wait_for_file(const std::string& path, const std::string& text, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (read_file(path) != text) {
        if (now_ms() > deadline) return false;
        usleep(5000);
    }
    return true;
}

std::string delays(int count) {
    std::string pattern;
    for (int i = 0; i < count; ++i) pattern += "[0-9]+ ";
    return pattern;
}

std::string client_header(const std::string& mode) {
    return mode + "\r\nClient IP address: " +
           std::regex_replace(host_address_text(), std::regex("\\."), "\\.") + "\r\n";
}

bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

}  // namespace reliability
