// The platform layer on POSIX systems: the stop signals, and the waits
// that a stop must be able to cut short.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace pulse::platform {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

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

}  // namespace

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : stop_signals) sigaddset(&set, signo);
    return set;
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

}  // namespace pulse::platform
