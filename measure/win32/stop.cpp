// The platform layer on Windows: the console control handler that turns
// interrupts, a closed console and logoff into stop requests.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

namespace pulse::platform {

std::atomic<int> stop_signal{0};
HANDLE stop_event = nullptr;

namespace {

// Set while the host-name lookup runs: it cannot be cut short.
std::atomic<bool> exit_at_stop{false};

// Windows has no signals; an interrupt is reported with the number of the
// POSIX signal it stands for, so the exit status (128 + the number) means
// the same on every system.
constexpr int stop_by_interrupt = 2;   // Ctrl-C, as SIGINT
constexpr int stop_by_hang_up = 1;     // the console closed, as SIGHUP for a closed terminal
constexpr int stop_by_terminate = 15;  // Ctrl-Break, logoff, shutdown, as SIGTERM

// After a close, logoff or shutdown event the system ends the process as
// soon as the handler returns, so the handler holds on while the main
// thread finishes the record and exits; the system's own limit for these
// events is shorter than this.
constexpr DWORD close_grace_ms = 10000;

void request_stop(int signo) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, signo);
    // The lookup holds the main thread for as long as the name server
    // takes; nothing is unwritten meanwhile, so the process ends here.
    if (exit_at_stop.load())
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + stop_signal.load()));
    if (stop_event != nullptr) SetEvent(stop_event);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        request_stop(stop_by_interrupt);
        return TRUE;
    case CTRL_BREAK_EVENT:
        request_stop(stop_by_terminate);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        request_stop(stop_by_hang_up);
        Sleep(close_grace_ms);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        request_stop(stop_by_terminate);
        Sleep(close_grace_ms);
        return TRUE;
    default:
        return FALSE;
    }
}
}  // namespace

void install_stop_handlers() {
    if (stop_event == nullptr) stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int stop_requested() { return stop_signal.load(); }

void begin_unstoppable_call() {
    exit_at_stop.store(true);
    if (stop_signal.load() != 0)
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + stop_signal.load()));
}

void end_unstoppable_call() { exit_at_stop.store(false); }

// The log names are plain files in the current folder; on Windows no such
// name can be a pipe whose writes wait for a reader.
void stop_ends_file_waits(std::FILE*, bool) {}

}  // namespace pulse::platform
