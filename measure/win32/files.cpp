// The platform layer on Windows: the log and trace files, the console's
// standard streams and the system's error texts.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace pulse::platform {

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

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace pulse::platform
