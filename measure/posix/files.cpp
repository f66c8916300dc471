// The platform layer on POSIX systems: the log and trace files, and the
// console's standard streams.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pulse::platform {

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

const char* last_error_text() { return std::strerror(errno); }

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace pulse::platform
