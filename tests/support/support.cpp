#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform.h"

namespace testing_support {

TempDir::TempDir() {
    char pattern[] = "/tmp/pulsetest.XXXXXX";
    // mkdtemp rewrites the six X's in place, so pattern then holds the created name. A throw here
    // means no object exists and the destructor never runs.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights are added back first so folders a test made unreadable or unwritable can still
    // be emptied. Errors are swallowed so the destructor cannot throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status counts a dangling symlink as existing; a lookup error yields not_found and so
    // false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // CLOCK_MONOTONIC keeps deadlines immune to wall-clock changes; e.g. 2 s and 500000 ns give
    // 2000.5.
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

Process start(const std::string& binary, const std::vector<std::string>& args,
              const std::string& cwd, const Launch& how) {
    int out[2], err[2];
    // O_CLOEXEC keeps the parent's ends out of the exec'd program; dup2 in the child gives fds 1
    // and 2 copies without that flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::size_t filler = 0;
    if (how.full_stream == 1 || how.full_stream == 2) {
        int* held = how.full_stream == 1 ? out : err;
        // Filled while non-blocking, then made blocking again: the program
        // must meet the pipe as a reader that has stopped reading leaves it.
        fcntl(held[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'f');
        for (;;) {
            const ssize_t n = write(held[1], chunk.data(), chunk.size());
            // Once a full chunk no longer fits, single bytes are written until even one fails, so
            // the pipe ends completely full and filler is its exact count. E.g. with 65536 bytes
            // of room, 16 chunks fit and the first one-byte write fails, giving 65536.
            if (n <= 0) {
                const ssize_t one = write(held[1], chunk.data(), 1);
                if (one <= 0) break;
                filler += 1;
                continue;
            }
            filler += static_cast<std::size_t>(n);
        }
        fcntl(held[1], F_SETFL, 0);
    }
    // argv is built before fork so the child only has to exec; argv[0] is the binary path.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Runs after dup2, so closing 1 or 2 closes the pipe copy just installed, and closing 0
        // closes the inherited stdin.
        for (const int fd : how.closed) close(fd);
        // An ignored disposition survives exec, so the default is restored in case the test runner
        // ignores SIGXFSZ.
        signal(SIGXFSZ, SIG_DFL);
        if (!how.host_name.empty()) {
            // Setup failures exit with 125, chdir or capability failures with 126, and exec
            // failure with 127; the parent sees these as exit_status.
            if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) _exit(125);
            if (sethostname(how.host_name.c_str(), how.host_name.size()) != 0) _exit(125);
        }
        if (!how.host_name.empty() && !how.silent_resolver_conf.empty()) {
            // / is made recursively private before the bind mount so the replacement resolv.conf
            // stays inside this child's mount namespace.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(how.silent_resolver_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                      nullptr) != 0)
                _exit(125);
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0) _exit(125);
            request.ifr_flags |= IFF_UP;
            if (ioctl(s, SIOCSIFFLAGS, &request) != 0) _exit(125);
            // Left open across exec: the queries queue here unanswered.
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(53);
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(125);
        }
        if (how.file_size_limit >= 0) {
            // Soft and hard limits are equal, so the program cannot raise its own limit.
            const rlimit limit{static_cast<rlim_t>(how.file_size_limit),
                               static_cast<rlim_t>(how.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Root's capabilities after exec come from the bounding set, so
        // without these two the program passes no file permission check.
        if (how.file_permissions && geteuid() == 0 &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
            _exit(126);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes its write ends so reads hit EOF once the child and anything it passed them
    // to have closed them.
    close(out[1]);
    close(err[1]);
    Process p;
    p.pid = pid;
    p.out_fd = out[0];
    p.err_fd = err[0];
    if (how.full_stream == 1 || how.full_stream == 2) {
        // Moving the fd to held_fd and setting the stream's fd to -1 makes pump skip it, so the
        // pipe stays full until read_held.
        int& held = how.full_stream == 1 ? p.out_fd : p.err_fd;
        p.held_fd = held;
        p.held_filler = filler;
        held = -1;
    }
    return p;
}

// Polls in 50 ms slices so the deadline is checked; a quiet slice just loops. The result is the
// filler followed by whatever the program wrote, up to EOF or the deadline.
std::string read_held(Process& p, int timeout_ms) {
    std::string got;
    const double deadline = now_ms() + timeout_ms;
    char buf[65536];
    while (p.held_fd >= 0 && now_ms() < deadline) {
        pollfd ready{p.held_fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = read(p.held_fd, buf, sizeof buf);
        // EOF and read errors both close the fd and set it to -1, so later calls return an empty
        // string at once.
        if (n <= 0) {
            close(p.held_fd);
            p.held_fd = -1;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

namespace {

// Moves whatever is readable within `timeout_ms` from the pipes into the
// strings. Returns false once both pipes are closed.
bool pump(Process& p, int timeout_ms) {
    // poll ignores entries with negative fds, so a pipe already closed reports nothing.
    pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    if (p.out_fd < 0 && p.err_fd < 0) return false;
    // A timeout or poll error still returns true, meaning more may come; callers end the loop with
    // their own deadlines.
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[4096];
    int* fd[2] = {&p.out_fd, &p.err_fd};
    std::string* sink[2] = {&p.out, &p.err};
    for (int i = 0; i < 2; ++i) {
        // At EOF, revents carries POLLHUP, read returns 0 and that pipe is closed.
        if (*fd[i] < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(*fd[i], buf, sizeof buf);
        if (n > 0) {
            sink[i]->append(buf, static_cast<std::size_t>(n));
        } else {
            close(*fd[i]);
            *fd[i] = -1;
        }
    }
    return true;
}

}  // namespace

void finish(Process& p, int timeout_ms) {
    // Guards against waiting again on a pid that is already reaped.
    if (p.finished) return;
    const double deadline = now_ms() + timeout_ms;
    // Pipes are drained before waiting so the child never blocks on a full pipe while the parent
    // waits for it.
    while (pump(p, 50)) {
        if (now_ms() > deadline) break;
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG polling every 5 ms lets the shared deadline apply to the wait too.
        const pid_t r = wait4(p.pid, &status, WNOHANG, &usage);
        if (r == p.pid) break;
        if (now_ms() > deadline) {
            p.timed_out = true;
            kill(p.pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child and fills usage.
            wait4(p.pid, &status, 0, &usage);
            break;
        }
        usleep(5000);
    }
    // On Linux ru_maxrss is in kilobytes.
    p.max_rss_kb = usage.ru_maxrss;
    while (pump(p, 0)) {
    }
    p.finished = true;
    // Unless matched here, exit_status stays -1 and term_signal stays 0.
    if (WIFEXITED(status)) p.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) p.term_signal = WTERMSIG(status);
}

Process run(const std::string& binary, const std::vector<std::string>& args,
            const std::string& cwd, int timeout_ms) {
    Process p = start(binary, args, cwd);
    finish(p, timeout_ms);
    return p;
}

bool wait_for_output(Process& p, const std::string& text, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (p.out.find(text) == std::string::npos) {
        // The check is repeated after the deadline or the close, so text that arrived in the last
        // pump still counts.
        if (now_ms() > deadline || !pump(p, 20)) return p.out.find(text) != std::string::npos;
    }
    return true;
}

void signal_process(const Process& p, int signo) {
    // finished is checked so a reaped pid, which the system may reuse, is never signalled.
    if (p.pid > 0 && !p.finished) kill(p.pid, signo);
}

std::string host_address_text() {
    unsigned char octets[4];
    if (!pulse::platform::host_address(octets)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

bool host_is_loopback() {
    unsigned char octets[4];
    return pulse::platform::host_address(octets) && octets[0] == 127;
}

namespace {

sockaddr_in host_sockaddr(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    unsigned char octets[4] = {127, 0, 0, 1};
    pulse::platform::host_address(octets);
    std::memcpy(&a.sin_addr, octets, 4);
    return a;
}

}  // namespace

std::uint16_t free_port() {
    // The system hands out ephemeral ports in turn, so one it just gave us
    // is rarely given to anyone else before the test binds it again.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose; getsockname then reads the choice, returned in host byte
    // order.
    sockaddr_in a = host_sockaddr(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool wait_for_bound_port(std::uint16_t port, int timeout_ms) {
    char needle[16];
    // /proc/net/udp shows the local port as four upper-case hex digits after a colon; e.g. 5353
    // gives ":14E9 ". The space appended to the column keeps this from matching a longer port.
    std::snprintf(needle, sizeof needle, ":%04X ", port);
    const double deadline = now_ms() + timeout_ms;
    // do-while reads the table at least once, even when timeout_ms is 0.
    do {
        const std::string table = read_file("/proc/net/udp");
        std::istringstream lines(table);
        std::string line;
        // The first line is the column header.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            // "  sl  local_address rem_address ..." : the local address is the
            // second column.
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if ((local + " ").find(needle) != std::string::npos) return true;
        }
        usleep(10000);
    } while (now_ms() < deadline);
    return false;
}

Peer::Peer(std::uint16_t bind_port) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = host_sockaddr(bind_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("peer bind: ") + std::strerror(errno));
    int big = 4 << 20;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; its result is ignored, so without that capability the
    // default buffer size stays.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    socklen_t len = sizeof a;
    // Reads back the actual port, which is needed when bind_port is 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

Peer::~Peer() {
    if (fd >= 0) close(fd);
}

void Peer::send(std::uint16_t to_port, const std::string& bytes) const {
    sockaddr_in to = host_sockaddr(to_port);
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        throw std::runtime_error(std::string("peer sendto: ") + std::strerror(errno));
}

std::optional<Datagram> Peer::receive(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    // Larger than the 65535-byte UDP limit, so no datagram is truncated.
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    Datagram d;
    d.bytes.assign(buf, static_cast<std::size_t>(n));
    d.from_port = ntohs(from.sin_port);
    // Kept in network order, as Datagram documents.
    d.from_addr = from.sin_addr.s_addr;
    d.at_ms = now_ms();
    return d;
}

std::string delays(int count) {
    std::string pattern;
    // e.g. delays(2) is "[0-9]+ [0-9]+ ".
    for (int i = 0; i < count; ++i) pattern += "[0-9]+ ";
    return pattern;
}

std::string client_header(const std::string& mode) {
    return mode + "\r\nClient IP address: " +
           std::regex_replace(host_address_text(), std::regex("\\."), "\\.") + "\r\n";
}

bool matches(const std::string& text, const std::string& pattern) {
    // regex_match needs the whole text to match; the pattern is compiled anew on each call.
    return std::regex_match(text, std::regex(pattern));
}

void LoopbackTest::SetUp() {
    // GTEST_SKIP inside SetUp makes gtest skip the test body.
    if (!host_is_loopback())
        GTEST_SKIP() << "the host name resolves to " << host_address_text()
                     << ", outside 127.0.0.0/8; these tests send only to loopback";
}

}  // namespace testing_support
