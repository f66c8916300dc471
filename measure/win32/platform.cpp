// The platform layer on Windows: Windows Sockets 1.1, the multimedia
// timer's millisecond tick and a console control handler for interrupts.
#include "platform.h"
#include "platform_system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <mmsystem.h>

namespace pulse::platform {

namespace {

// Interrupts arrive on a thread of their own, so the request is an atomic
// value plus an event that ends any pause at once.
std::atomic<int> stop_signal{0};
HANDLE stop_event = nullptr;
// Set while the host-name lookup runs: it cannot be cut short.
std::atomic<bool> exit_at_stop{false};

// Windows has no signals; an interrupt is reported with the number of the
// POSIX signal it stands for, so the exit status (128 + the number) means
// the same on every system.
constexpr int stop_by_interrupt = 2;   // Ctrl-C, as SIGINT
constexpr int stop_by_hang_up = 1;     // the console closed, as SIGHUP for a closed terminal
constexpr int stop_by_terminate = 15;  // Ctrl-Break, logoff, shutdown, as SIGTERM

// How long a receive with nothing queued waits before it looks at the stop
// request again. A datagram ends the wait at once, so this only bounds how
// late an interrupt is noticed.
constexpr long stop_poll_us = 50 * 1000;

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

// Waits until `s` is ready for reading (or writing) or the poll interval
// has passed, whichever comes first.
void wait_socket(socket_handle s, bool for_writing) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval interval{0, stop_poll_us};
    select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, nullptr, &interval);
}

void end_fine_timer() { timeEndPeriod(1); }

}  // namespace

bool net_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void net_stop() { WSACleanup(); }

socket_handle udp_socket() {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return no_socket;
    // Non-blocking, so that a receive with nothing queued comes back and a
    // stop request is seen; the waiting itself happens in select.
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}

long send_to(socket_handle s, const void* data, std::size_t length,
             const sockaddr_in& destination) {
    // WSAECONNRESET and WSAENETRESET (an ICMP report that an earlier
    // datagram found no port or ran out of hops) are failures like any
    // other: a peer that is gone is news the run must act on.
    for (;;) {
        const int sent = sendto(s, static_cast<const char*>(data), static_cast<int>(length), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (sent != SOCKET_ERROR) return sent;
        const int error = WSAGetLastError();
        // A full send queue drains within moments; a stop requested
        // meanwhile is seen by the caller once this datagram is out.
        if (error == WSAEWOULDBLOCK) {
            wait_socket(s, true);
            continue;
        }
        return -1;
    }
}

long receive_from(socket_handle s, void* buffer, std::size_t capacity,
                  sockaddr_in& sender, int wait_limit_ms) {
    // The clock is read only once the queue is empty, so a busy receiver
    // pays nothing for the limit.
    bool waiting = false;
    DWORD began = 0;
    for (;;) {
        if (stop_signal.load() != 0) return receive_interrupted;
        int length = sizeof sender;
        // A datagram longer than the buffer fails with WSAEMSGSIZE rather
        // than being cut short, which is the receive failure wanted here.
        const int got = recvfrom(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
        if (got != SOCKET_ERROR) return got;
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            if (wait_limit_ms >= 0) {
                if (!waiting) {
                    waiting = true;
                    began = timeGetTime();
                } else if (timeGetTime() - began >= static_cast<DWORD>(wait_limit_ms)) {
                    return receive_timed_out;
                }
            }
            wait_socket(s, false);
            continue;
        }
        if (error == WSAEMSGSIZE) return receive_too_long;
        if (error == WSAEINTR) continue;
        return receive_failed;
    }
}

// Windows Sockets 1.1 has no arrival stamps: a trace times arrivals in
// user space, and its header says so.
bool stamp_arrivals(socket_handle) { return false; }

long receive_stamped(socket_handle s, void* buffer, std::size_t capacity, sockaddr_in& sender,
                     std::int64_t& arrival_ns, int wait_limit_ms) {
    arrival_ns = -1;
    return receive_from(s, buffer, capacity, sender, wait_limit_ms);
}

void close_socket(socket_handle s) { closesocket(s); }

bool pause_ms(std::uint32_t ms) {
    if (ms == 0) return stop_signal.load() == 0;
    // Waiting on the stop event has the granularity of Sleep, and an
    // interrupt ends it at once.
    if (stop_event == nullptr) {
        Sleep(ms);
        return stop_signal.load() == 0;
    }
    return WaitForSingleObject(stop_event, ms) == WAIT_TIMEOUT && stop_signal.load() == 0;
}

std::uint32_t tick_ms() { return timeGetTime(); }

const char trace_clock_name[] = "QueryPerformanceCounter";

std::int64_t clock_ns() {
    // The counter's frequency is fixed at boot; split into whole seconds and
    // the rest so that the product never overflows.
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t count = static_cast<std::int64_t>(now.QuadPart);
    return count / frequency * 1000000000 + count % frequency * 1000000000 / frequency;
}

std::int64_t realtime_ns() {
    // FILETIME counts 100 ns steps since 1601; 1970 is 11644473600 s later.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t steps = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) |
                               static_cast<std::int64_t>(now.dwLowDateTime);
    return (steps - 116444736000000000LL) * 100;
}

void request_fine_timer() {
    // Without it a 1 ms pause lasts up to a whole scheduler tick (about
    // 15.6 ms) and the tick advances in such steps too. atexit releases it
    // on every way the process ends by itself: return from main, exit after
    // a failure, and exit after an interrupt.
    static bool requested = false;
    if (requested) return;
    if (timeBeginPeriod(1) == TIMERR_NOERROR) {
        requested = true;
        std::atexit(end_fine_timer);
    }
}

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

FileLock lock_file(std::FILE* file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) return FileLock::lock_unavailable;
    // Locks on Windows are mandatory: a lock over the text would stop
    // others from reading a record while it is written. The one byte
    // locked lies far beyond any log, so it guards the file and nothing else.
    OVERLAPPED where{};
    where.Offset = 0xFFFFFFFEu;
    where.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return FileLock::locked;
    return GetLastError() == ERROR_LOCK_VIOLATION ? FileLock::lock_busy
                                                  : FileLock::lock_unavailable;
}

int last_byte(std::FILE* file, const char* name) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER size{};
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileSizeEx(handle, &size) || size.QuadPart <= 0)
        return -1;
    // The log is open for appending only; a second, read-only handle reads
    // its end.
    const HANDLE reader =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED where{};
    const std::uint64_t at = static_cast<std::uint64_t>(size.QuadPart) - 1;
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    unsigned char byte = 0;
    DWORD got = 0;
    const BOOL read = ReadFile(reader, &byte, 1, &got, &where);
    CloseHandle(reader);
    return read && got == 1 ? byte : -1;
}

// The log names are plain files in the current folder; on Windows no such
// name can be a pipe whose writes wait for a reader.
void stop_ends_file_waits(std::FILE*, bool) {}

namespace {

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// The volume and file index of an open handle: what tells two paths of one
// file apart from two files.
bool identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

std::FILE* as_file(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) _close(fd);
    return file;
}

}  // namespace

std::FILE* open_log_file(const char* name, bool& created) {
    int fd = _open(name, _O_WRONLY | _O_APPEND | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = _open(name, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    return as_file(fd, "ab");
}

std::FILE* open_trace_file(const char* name) {
    return as_file(_open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE), "wb");
}

bool empty_file(std::FILE* file) {
    if (GetFileType(handle_of(file)) != FILE_TYPE_DISK) return true;
    return _chsize(_fileno(file), 0) == 0;
}

bool is_device(std::FILE* file) { return GetFileType(handle_of(file)) == FILE_TYPE_CHAR; }

bool same_file(std::FILE* file, const char* name) {
    const HANDLE named =
        CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = identity(handle_of(file), a) && identity(named, b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

void discard_file(std::FILE* file, const char* name) {
    const bool same = same_file(file, name);
    std::fclose(file);
    // An open file cannot be removed here, so the check comes first.
    if (same) std::remove(name);
}

bool open_standard_streams() {
    // A program started without a console or with a standard handle
    // closed has no valid handle behind that stream; the null device takes
    // its place, as on POSIX systems.
    std::FILE* const streams[] = {stdin, stdout, stderr};
    const char* const modes[] = {"r", "w", "w"};
    for (int i = 0; i < 3; ++i) {
        const int fd = _fileno(streams[i]);
        const intptr_t handle = fd >= 0 ? _get_osfhandle(fd) : -1;
        if (handle != -1 && handle != -2) continue;
        if (std::freopen("NUL", modes[i], streams[i]) == nullptr) return false;
    }
    return true;
}

long console_write(int stream, const void* data, std::size_t length) {
    // Windows has no look at a pipe's free room short of overlapped I/O on
    // a handle that is not ours to change; the write is the plain one.
    const int written = _write(stream, data, static_cast<unsigned>(length));
    return written < 0 ? -1 : written;
}

bool console_wait(int) { return stop_signal.load() == 0; }

// The adapters' own broadcast addresses would need the IP helper library;
// only the limited broadcast address is refused on Windows.
bool is_directed_broadcast(const unsigned char*) { return false; }

const char* last_error_text() {
    static char text[256];
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
        return text;
    }
    // System texts end in a full stop and CR LF; the messages here are
    // "call: reason" lines.
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' ||
                       text[end - 1] == '.'))
        --end;
    text[end] = '\0';
    return text;
}

const char* host_lookup_reason() { return last_error_text(); }

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace pulse::platform
