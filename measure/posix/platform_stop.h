// The stop request inside the POSIX platform layer: its flag, and the wait
// that a stop signal ends. Only the layer's own files include this.
#ifndef MEASURE_PLATFORM_STOP_H
#define MEASURE_PLATFORM_STOP_H

#include <csignal>
#include <ctime>

#include <poll.h>
#include <signal.h>
#if !PULSE_HAVE_PPOLL
#include <sys/select.h>
#endif

namespace pulse::platform {

// Every signal whose default action ends the process and that says nothing
// is wrong with the process itself: a closed terminal, Ctrl-C, Ctrl-\, the
// user's kill, a timer, a CPU-time limit. Each stops the run with its record
// kept. (SIGPIPE and SIGXFSZ are ignored instead: their cause is a write,
// which then fails with its reason. The real-time signals are left alone;
// the C library reserves some of them.)
inline constexpr int stop_signals[] = {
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

// The signal number of the first stop requested, 0 while none is.
extern volatile std::sig_atomic_t stop_signal;

// The signals that stop a run, as a set to block while a wait is prepared.
sigset_t stop_set();

// Waits for `fd` to become readable (fd < 0: for nothing) until `timeout`
// passes (nullptr: without limit). The stop signals are blocked while the
// flag is checked and unblocked atomically by ppoll (pselect where there is
// no ppoll), so a signal that arrives just before the wait still ends it.
// Returns false when a stop is requested.
// `for_writing`: wait until `fd` can take more instead (the console). A
// template, so that the receive's wait stays the plain one.
template <bool for_writing = false>
bool wait_unless_stopped(int fd, const timespec* timeout) {
    // Both sets are built once: a receiver at a moderate rate comes here for
    // every datagram, and building them took more than half of its work per
    // datagram. The mask during the wait is the one the process had at its
    // first wait with the stop signals let through; the programs set their
    // mask once, before any wait, and never change it.
    static const sigset_t blocked = stop_set();
    static const sigset_t during = [] {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (const int signo : stop_signals) sigdelset(&mask, signo);
        return mask;
    }();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    bool go_on = stop_signal == 0;
    if (go_on) {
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

}  // namespace pulse::platform

#endif
