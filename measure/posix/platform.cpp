// The platform layer on POSIX systems. Linux's finer calls are used where
// the build found them (PULSE_HAVE_*, see cmake/platform.cmake), portable
// ones elsewhere; the calls Windows spells alike are in platform_shared.cpp.
#include "platform.h"
#include "platform_system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if !PULSE_HAVE_PPOLL
#include <sys/select.h>
#endif
#if PULSE_HAVE_PR_SET_TIMERSLACK
#include <sys/prctl.h>
#endif

namespace pulse::platform {

namespace {

// Every signal whose default action ends the process and that says nothing
// is wrong with the process itself: a closed terminal, Ctrl-C, Ctrl-\, the
// user's kill, a timer, a CPU-time limit. Each stops the run with its record
// kept. (SIGPIPE and SIGXFSZ are ignored instead: their cause is a write,
// which then fails with its reason. The real-time signals are left alone;
// the C library reserves some of them.)
constexpr int stop_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

volatile std::sig_atomic_t stop_signal = 0;
// Set while the host-name lookup runs: no flag reaches into it.
volatile std::sig_atomic_t exit_at_stop = 0;
// The descriptors of the log and the trace, whose waits for a reader a
// stop ends.
volatile std::sig_atomic_t watched_files[2] = {-1, -1};

void end_file_waits(int fd) {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void on_stop_signal(int signo) {
    const int saved = errno;
    if (stop_signal == 0) stop_signal = signo;
    if (exit_at_stop != 0) _exit(128 + signo);
    end_file_waits(watched_files[0]);
    end_file_waits(watched_files[1]);
    errno = saved;
}

// The signals that stop a run, as a set to block while a wait is prepared.
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : stop_signals) sigaddset(&set, signo);
    return set;
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for `fd` to become readable (fd < 0: for nothing) until `timeout`
// passes (nullptr: without limit). The stop signals are blocked while the
// flag is checked and unblocked atomically by ppoll (pselect where there is
// no ppoll), so a signal that arrives just before the wait still ends it.
// Returns false when a stop is requested.
// `for_writing`: wait until `fd` can take more instead (the console). A
// template, so that the receive's wait stays the plain one.
template <bool for_writing = false>
bool wait_unless_stopped(int fd, const timespec* timeout) {
    // Built once: a receiver at a moderate rate comes here for every datagram.
    static const sigset_t blocked = stop_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    bool go_on = stop_signal == 0;
    if (go_on) {
        sigset_t during = previous;
        for (const int signo : stop_signals) sigdelset(&during, signo);
#if PULSE_HAVE_PPOLL
        pollfd p{fd, for_writing ? POLLOUT : POLLIN, 0};
        ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeout, &during);
#else
        // The one socket of a run has a low number, well within an fd_set.
        fd_set ready;
        FD_ZERO(&ready);
        if (fd >= 0) FD_SET(fd, &ready);
        pselect(fd >= 0 ? fd + 1 : 0, fd >= 0 && !for_writing ? &ready : nullptr,
                fd >= 0 && for_writing ? &ready : nullptr, nullptr, timeout, &during);
#endif
        go_on = stop_signal == 0;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return go_on;
}

// How long before its deadline a pause stops sleeping and starts watching
// the clock. A sleeping thread wakes up late by a varying amount (timer
// slack, interrupt and scheduling latency: tens to hundreds of µs); waking
// early by about that much and spinning the rest makes the pause last its
// length instead of its length plus the wake-up. The lead follows the
// observed lateness to roughly its 95th percentile: most wake-ups then
// land before the deadline, while the spin, which costs CPU, stays short.
// The lead never exceeds a tenth of the pause nor max_lead_ns: a wake-up
// later than that comes from the machine being busy (the thread waited for
// a processor), which spinning cannot mend, so a burst of such wake-ups
// must not turn a pause into a busy wait.
constexpr std::int64_t min_lead_ns = 20000;
constexpr std::int64_t max_lead_ns = 150000;
constexpr std::int64_t lead_up_ns = 19000;  // a late wake-up moves the lead up 19 steps...
constexpr std::int64_t lead_down_ns = 1000; // ...an early one down 1: the 95th percentile
std::int64_t wake_lead_ns = 100000;

}  // namespace

bool net_start() { return true; }

void net_stop() {}

socket_handle udp_socket() {
    int s;
    do {
        s = socket(AF_INET, SOCK_DGRAM, 0);
    } while (s < 0 && errno == EINTR);
    return s < 0 ? no_socket : s;
}

long send_to(socket_handle s, const void* data, std::size_t length,
             const sockaddr_in& destination) {
    ssize_t sent;
    do {
        sent = sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                      sizeof destination);
    } while (sent < 0 && errno == EINTR && stop_signal == 0);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

namespace {

// The receive loop around one non-blocking try (`try_once`, which returns
// what recvfrom or recvmsg returns and sets its argument when the datagram
// was longer than the buffer: it is cut to it and must not be counted as if
// whole). The first try does not block, so a busy receiver costs one call a
// datagram; only an empty queue goes through the interruptible wait.
template <typename Try>
long receive_loop(socket_handle s, int wait_limit_ms, Try try_once) {
    bool waited = false;
    for (;;) {
        if (stop_signal != 0) return receive_interrupted;
        bool cut = false;
        const ssize_t got = try_once(cut);
        if (got >= 0) {
            if (cut) {
                errno = EMSGSIZE;
                return receive_too_long;
            }
            return static_cast<long>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_limit_ms >= 0) {
                if (waited) return receive_timed_out;
                waited = true;
                const timespec limit{wait_limit_ms / 1000, (wait_limit_ms % 1000) * 1000000L};
                if (!wait_unless_stopped(s, &limit)) return receive_interrupted;
                continue;
            }
            if (!wait_unless_stopped(s, nullptr)) return receive_interrupted;
            continue;
        }
        if (errno == EINTR) continue;
        return receive_failed;
    }
}

}  // namespace

long receive_from(socket_handle s, void* buffer, std::size_t capacity,
                  sockaddr_in& sender, int wait_limit_ms) {
    return receive_loop(s, wait_limit_ms, [&](bool& cut) {
#if PULSE_HAVE_RECEIVE_FULL_LENGTH
        // With MSG_TRUNC Linux reports the datagram's whole length.
        socklen_t length = sizeof sender;
        const ssize_t got = recvfrom(s, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        cut = got >= 0 && static_cast<std::size_t>(got) > capacity;
#else
        // Elsewhere only the flags that recvmsg hands back tell of the cut.
        iovec part{buffer, capacity};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = recvmsg(s, &message, MSG_DONTWAIT);
        cut = got >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
#endif
        return got;
    });
}

bool stamp_arrivals(socket_handle s) {
#ifdef SO_TIMESTAMPNS
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
    (void)s;
    return false;
#endif
}

long receive_stamped(socket_handle s, void* buffer, std::size_t capacity, sockaddr_in& sender,
                     std::int64_t& arrival_ns, int wait_limit_ms) {
    // Room for the stamp's control message and whatever else the system
    // may add (it truncates then, and the stamp still comes first).
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    arrival_ns = -1;
    return receive_loop(s, wait_limit_ms, [&](bool& cut) {
        iovec part{buffer, capacity};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(s, &message, MSG_DONTWAIT);
        if (got < 0) return got;
        cut = (message.msg_flags & MSG_TRUNC) != 0;
#ifdef SCM_TIMESTAMPNS
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrival_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
                break;
            }
        }
#endif
        return got;
    });
}

void close_socket(socket_handle s) { close(s); }

bool pause_ms(std::uint32_t ms) {
    if (ms == 0) return stop_signal == 0;
    const std::int64_t length = static_cast<std::int64_t>(ms) * 1000000;
    const std::int64_t deadline = monotonic_ns() + length;
    const std::int64_t max_lead = std::min(length / 10, max_lead_ns);
    const std::int64_t lead = std::min(std::max(wake_lead_ns, min_lead_ns), max_lead);
    const std::int64_t wake = deadline - lead;
    for (;;) {
        const std::int64_t left = wake - monotonic_ns();
        if (left <= 0) break;
        timespec span{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (!wait_unless_stopped(-1, &span)) return false;
    }
    const std::int64_t late = monotonic_ns() - wake;
    wake_lead_ns = late > lead ? std::min(lead + lead_up_ns, max_lead)
                               : std::max(lead - lead_down_ns, min_lead_ns);
    // The spin looks at the stop flag on every turn, so an interrupt still
    // ends the pause at once.
    while (monotonic_ns() < deadline)
        if (stop_signal != 0) return false;
    return true;
}

std::uint32_t tick_ms() {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(monotonic_ns()) / 1000000);
}

const char trace_clock_name[] = "CLOCK_MONOTONIC";

std::int64_t clock_ns() { return monotonic_ns(); }

std::int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void request_fine_timer() {
#if PULSE_HAVE_PR_SET_TIMERSLACK
    // The default timer slack lets the kernel defer a wake-up by up to 50 µs
    // to batch timers, which adds straight to every pause.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    // Elsewhere there is no such request: the pause's early wake-up and
    // spin absorb what the system defers.
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call must come back to look at the flag
    // While one stop is handled the others wait: the first one names the
    // exit status.
    action.sa_mask = stop_set();
    for (const int signo : stop_signals) sigaction(signo, &action, nullptr);
    // A closed standard output (the programs piped into a command that has
    // ended) or a log FIFO whose reader went away fails the write instead.
    signal(SIGPIPE, SIG_IGN);
    // A log that outgrows the file-size limit must fail like any other log
    // write (the write then reports EFBIG), not kill the run without a word.
    signal(SIGXFSZ, SIG_IGN);
}

int stop_requested() { return stop_signal; }

void begin_unstoppable_call() {
    exit_at_stop = 1;
    if (stop_signal != 0) _exit(128 + stop_signal);
}

void end_unstoppable_call() { exit_at_stop = 0; }

FileLock lock_file(std::FILE* file) {
    // flock, not fcntl: its lock belongs to this open file, so nothing the
    // process does with another descriptor of the same file can drop it.
    int result;
    do {
        result = flock(fileno(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return FileLock::locked;
    return errno == EWOULDBLOCK ? FileLock::lock_busy : FileLock::lock_unavailable;
}

int last_byte(std::FILE* file, const char* name) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
        return -1;
    // The log is open for appending only; a second, read-only descriptor
    // reads its end.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    unsigned char byte = 0;
    ssize_t got;
    do {
        got = pread(fd, &byte, 1, status.st_size - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return got == 1 ? byte : -1;
}

void stop_ends_file_waits(std::FILE* file, bool on) {
    const int fd = fileno(file);
    for (volatile std::sig_atomic_t& slot : watched_files) {
        if (on ? slot == -1 : slot == fd) {
            slot = on ? fd : -1;
            break;
        }
    }
    // A stop that came before the descriptor was known.
    if (on && stop_signal != 0) end_file_waits(fd);
}

namespace {

// open(2) that a stop can cut short (a FIFO waits for its reader): EINTR
// is retried only while no stop is requested.
int open_unless_stopped(const char* name, int flags) {
    int fd;
    do {
        fd = open(name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR && stop_signal == 0);
    return fd;
}

std::FILE* as_file(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

std::FILE* open_log_file(const char* name, bool& created) {
    // Exclusive creation first, so the run knows whether the file is its
    // own; O_EXCL follows no symlink, so a link (dangling or not) falls
    // through to the plain open below, which follows it.
    int fd = open_unless_stopped(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open_unless_stopped(name, O_WRONLY | O_APPEND | O_CREAT);
    return as_file(fd, "ab");
}

std::FILE* open_trace_file(const char* name) {
    return as_file(open_unless_stopped(name, O_WRONLY | O_CREAT), "wb");
}

bool empty_file(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) return true;
    int result;
    do {
        result = ftruncate(fileno(file), 0);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool is_device(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode));
}

bool same_file(std::FILE* file, const char* name) {
    struct stat open_one {}, named {};
    return fstat(fileno(file), &open_one) == 0 && stat(name, &named) == 0 &&
           open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

void discard_file(std::FILE* file, const char* name) {
    if (same_file(file, name)) unlink(name);
    std::fclose(file);
}

bool open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

long console_write(int stream, const void* data, std::size_t length) {
    // A look first, so that a pipe nobody reads or a stopped terminal never
    // holds the run: where the stream says it can take more, a line (well
    // within PIPE_BUF) goes into a pipe whole without waiting. The
    // descriptor itself stays blocking, since its flags are shared with
    // whoever else writes to it (the shell's terminal).
    pollfd p{stream, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return -1;
    ssize_t written;
    do {
        written = write(stream, data, length);
    } while (written < 0 && errno == EINTR && stop_signal == 0);
    if (written >= 0) return static_cast<long>(written);
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

bool console_wait(int stream) { return wait_unless_stopped<true>(stream, nullptr); }

bool is_directed_broadcast(const unsigned char octets[4]) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    std::uint32_t wanted;
    std::memcpy(&wanted, octets, 4);
    bool found = false;
    for (const ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        // The broadcast address set on the interface (where none is set,
        // the C library reports the interface's own address there)...
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
            a->ifa_broadaddr->sa_family == AF_INET && wanted != address &&
            reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr == wanted)
            found = true;
        // ...and the last address of its network, which Linux treats as
        // broadcast whether or not one is set (127.255.255.255 on loopback).
        if (a->ifa_netmask == nullptr) continue;
        const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        if (ntohl(mask) != 0 && ntohl(~mask) > 1 && (address | ~mask) == wanted) found = true;
    }
    freeifaddrs(all);
    return found;
}

const char* last_error_text() { return std::strerror(errno); }

const char* host_lookup_reason() { return hstrerror(h_errno); }

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace pulse::platform
