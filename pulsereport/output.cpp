// Safe writes and file identity. The system calls are POSIX; on Windows
// the C runtime's equivalents and std::filesystem stand in for them.
#include "output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace pulse::report {

namespace fs = std::filesystem;

namespace {

// The temporaries being written, removed when a signal ends the program
// (Ctrl-C during a long CSV, a reader that went away): a fixed table that
// the handler can read without allocating.
constexpr std::size_t temporary_slots = 8;
constexpr std::size_t temporary_length = 4096;
// Each slot holds one NUL-terminated path; a path must be shorter than temporary_length to fit
// with its terminator.
char temporaries[temporary_slots][temporary_length];
// A slot is in use only while its flag is true; the flag is set after the path is copied in, so
// the handler never reads a half-copied path.
std::atomic<bool> temporary_used[temporary_slots];

// Unlinks the path in every slot in use, then restores the default action and raises the signal
// again, so the program still ends with that signal's usual status.
extern "C" void remove_temporaries(int signal_number) {
    for (std::size_t i = 0; i < temporary_slots; ++i)
        if (temporary_used[i].load()) ::unlink(temporaries[i]);
    // Without this reset, the raise below would re-enter this handler instead of ending the
    // program.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_handlers() {
    // Handlers are installed on the first remembered temporary, and only once per process.
    static bool installed = false;
    if (installed) return;
    installed = true;
#ifdef _WIN32
    for (const int s : {SIGINT, SIGTERM}) std::signal(s, remove_temporaries);
#else
    // SIGPIPE is included because writing to a pipe whose reader has gone ends the program too,
    // and a temporary elsewhere would then be left behind.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries;
        // An empty mask blocks no other signal while the handler runs.
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
#endif
}

// Returns false when the path is too long (4096 bytes or more) or all eight slots are taken; the
// temporary is then written as usual, but the handler will not remove it.
bool remember_temporary(const std::string& path) {
    if (path.size() >= temporary_length) return false;
    install_handlers();
    for (std::size_t i = 0; i < temporary_slots; ++i)
        if (!temporary_used[i].load()) {
            // Copies size()+1 bytes so the terminating NUL comes along.
            std::memcpy(temporaries[i], path.c_str(), path.size() + 1);
            temporary_used[i].store(true);
            return true;
        }
    return false;
}

// Clears every slot holding this path, so a path remembered twice is fully forgotten.
void forget_temporary(const std::string& path) {
    for (std::size_t i = 0; i < temporary_slots; ++i)
        if (temporary_used[i].load() && path == temporaries[i]) temporary_used[i].store(false);
}

// An errno of 0 is reported as EIO, so a failure never reads as "Success".
std::string failure(const std::string& path, int error) {
    return path + ": " + std::strerror(error != 0 ? error : EIO);
}

// A name for the temporary that nobody can guess ahead of time; created
// exclusively all the same.
std::string temporary_name(const fs::path& target, unsigned attempt) {
    static std::uint64_t counter = 0;
    // The clock, the process id, a per-call counter and the attempt number are mixed, so two calls
    // in one process, or two processes, rarely produce the same value.
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9e3779b97f4a7c15ull) ^ attempt;
    // The shift-multiply-shift steps spread each input bit across the whole word before digits are
    // taken.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // Eight base-36 digits are taken from the low end of x, one per division. For example,
    // "out/report.csv" becomes "out/.report.csv.", then those digits, then ".tmp".
    for (int i = 0; i < 8; ++i, x /= 36) suffix += digits[x % 36];
    // Hidden, and not ending in the target's extension, so that a reader
    // of *.prom or *.csv in that folder never takes it.
    std::string base = target.filename().string().substr(0, 200);
    return (target.parent_path() / ("." + base + "." + suffix + ".tmp")).string();
}

// stat follows links, so a link reports the identity of the file it leads to.
bool identity(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool same_identity([[maybe_unused]] const struct stat& a, [[maybe_unused]] const struct stat& b) {
#ifdef _WIN32
    // On Windows this is always false, so is_standard_output never matches there.
    return false;  // no inode numbers: std::filesystem::equivalent tells
#else
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

}  // namespace

// Any error, such as either path not existing, counts as "not the same file".
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

bool same_place(const std::string& a, const std::string& b) {
    // Equal strings count as one place even when nothing exists there yet.
    if (a == b) return true;
    std::error_code ec_a, ec_b;
    const bool has_a = fs::exists(a, ec_a), has_b = fs::exists(b, ec_b);
    if (has_a && has_b) return same_file(a, b);
    if (has_a != has_b) return false;
    // Neither is there yet: their folders by identity, then their names.
    const fs::path pa(a), pb(b);
    if (pa.filename() != pb.filename()) return false;
    // An empty parent means the current folder. So "a.csv" and "./a.csv" compare "." with ".",
    // match, and the function returns true. If either folder is missing, same_file yields false.
    const std::string fa = pa.parent_path().empty() ? "." : pa.parent_path().string();
    const std::string fb = pb.parent_path().empty() ? "." : pb.parent_path().string();
    return same_file(fa, fb);
}

bool lies_inside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    fs::path at = fs::absolute(fs::path(path), ec);
    if (ec) return false;
    // Its folder, then each one above it; links resolved as the system
    // would resolve them when the file is opened.
    at = fs::weakly_canonical(at, ec);
    if (ec) return false;
    // For example, with path "/data/x/r.csv" and folder "/data", the loop tries "/data/x" first,
    // then "/data", which matches.
    for (fs::path p = at.parent_path();; p = p.parent_path()) {
        if (same_file(p.string(), folder)) return true;
        // The loop stops at the root, where parent_path() returns the path itself, so it always
        // ends.
        if (p == p.root_path() || p.empty() || p == p.parent_path()) return false;
    }
}

bool is_standard_output(const std::string& path) {
    struct stat out {}, st {};
    // Compares what descriptor 1 is with what the path names, by device and inode.
    return ::fstat(1, &out) == 0 && identity(path, st) && same_identity(out, st);
}

bool guard_standard_streams() {
#ifdef _WIN32
    return false;
#else
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails with EBADF only for a closed descriptor; open descriptors are skipped.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) stdout_closed = true;
        // open takes the lowest free number. Since 0, 1 and 2 are handled in order, this is
        // usually fd itself, and dup2 is needed only otherwise.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return stdout_closed;
#endif
}

bool examine_output(Output& out, std::string& error) {
    // Each call starts from the path as given, so a repeated examination leaves nothing from an
    // earlier one.
    out.target = out.path;
    out.keep_mode = false;
    if (out.path == "-") {
        out.kind = OutputKind::standard_output;
        return true;
    }
    const std::string named = out.option + " " + out.path;
    // A trailing separator can only name a folder, and is refused even when nothing exists there.
    if (!out.path.empty() && (out.path.back() == '/'
#ifdef _WIN32
                              || out.path.back() == '\\'
#endif
                              )) {
        error = named + " names a folder; give a file name";
        return false;
    }
    struct stat st {};
    if (!identity(out.path, st)) {
        // Nothing there yet (or a link to nothing, which the new file
        // replaces rather than follows): made beside where it goes.
        out.kind = OutputKind::replace;
        return true;
    }
    // Checked before the type, so a regular file that the standard output is redirected to is
    // written through stdout rather than replaced beneath it.
    if (is_standard_output(out.path)) {
        out.kind = OutputKind::standard_output;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        error = named + " is a folder; give a file name";
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        out.kind = OutputKind::replace;
        // A link to a file: the file it leads to is replaced, the link kept.
        std::error_code ec;
        // If canonical fails, target stays the path as given.
        const fs::path resolved = fs::canonical(out.path, ec);
        if (!ec) out.target = resolved.string();
        out.keep_mode = true;
        // The low 12 bits keep the permission, setuid, setgid and sticky bits for the new file.
        out.mode = static_cast<unsigned>(st.st_mode) & 07777u;
        return true;
    }
#ifndef _WIN32
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        out.kind = OutputKind::in_place;
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        error = named + " is a block device; pulsereport writes no report over a disk";
        return false;
    }
#endif
    error = named + " is neither a file nor a FIFO nor a character device";
    return false;
}

bool open_output(Output& out, std::string& error) {
    out.file = nullptr;
    out.temporary.clear();
    if (out.kind == OutputKind::standard_output) {
        out.file = stdout;
        return true;
    }
    if (out.kind == OutputKind::in_place) {
        errno = 0;
        const int fd = ::open(out.path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY
#ifdef O_NOCTTY
                                                    | O_NOCTTY
#endif
        );
        if (fd < 0) {
            error = failure(out.path, errno);
            return false;
        }
#ifndef _WIN32
        // It was looked at before; what was opened must still be no file
        // that writing in place would leave half overwritten.
        struct stat st {};
        // A regular file swapped in since examine_output is refused here.
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
            ::close(fd);
            error = out.path + ": changed while it was being opened (it is no FIFO or character device now)";
            return false;
        }
#endif
        out.file = ::fdopen(fd, "wb");
        if (out.file == nullptr) {
            error = failure(out.path, errno);
            ::close(fd);
            return false;
        }
        return true;
    }
    const fs::path target(out.target);
    int fd = -1;
    // At most 100 names are tried; only EEXIST, a name already taken, leads to another attempt.
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        out.temporary = temporary_name(target, attempt);
        errno = 0;
        // O_EXCL together with O_NOFOLLOW makes open fail on anything already at that name, a
        // planted link included, instead of opening it. The mode 0666 is narrowed by the umask.
        fd = ::open(out.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_BINARY, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
        error = out.path + ": cannot create a temporary file in " + folder + " to write it: " +
                std::strerror(errno != 0 ? errno : EEXIST);
        out.temporary.clear();
        return false;
    }
    remember_temporary(out.temporary);
#ifndef _WIN32
    // The new file was created with umask-based permissions; this gives it the mode of the file it
    // replaces.
    if (out.keep_mode) ::fchmod(fd, static_cast<mode_t>(out.mode));
#endif
    out.file = ::fdopen(fd, "wb");
    if (out.file == nullptr) {
        error = failure(out.path, errno);
        ::close(fd);
        // Removes the temporary, which has no FILE yet.
        abandon_output(out);
        return false;
    }
    return true;
}

bool commit_output(Output& out, std::string& error) {
    if (out.file == nullptr) {
        error = out.path + ": was not opened";
        return false;
    }
    errno = 0;
    // fflush pushes out buffered data; ferror also catches a failure from an earlier write.
    bool ok = std::fflush(out.file) == 0 && !std::ferror(out.file);
    int saved = errno;
    if (out.file != stdout) {
        // Only the first failure's errno is reported; stdout is flushed but never closed.
        if (std::fclose(out.file) != 0 && ok) {
            ok = false;
            saved = errno;
        }
    }
    out.file = nullptr;
    if (!ok) {
        error = failure(out.path, saved);
        abandon_output(out);
        return false;
    }
    // Standard output and in-place outputs have no temporary, so there is nothing to rename.
    if (out.temporary.empty()) return true;
    std::error_code ec;
    // The temporary lies in the target's folder, so the rename stays within one file system and
    // replaces the target in one step on POSIX.
    fs::rename(out.temporary, out.target, ec);
    if (ec) {
        error = out.path + ": " + ec.message();
        abandon_output(out);
        return false;
    }
    // Forgotten only after the rename, since the name now belongs to nothing the handler should
    // remove.
    forget_temporary(out.temporary);
    out.temporary.clear();
    return true;
}

// The file and the temporary are cleared, so a second call does nothing.
void abandon_output(Output& out) {
    if (out.file != nullptr && out.file != stdout) std::fclose(out.file);
    out.file = nullptr;
    if (!out.temporary.empty()) {
        ::unlink(out.temporary.c_str());
        forget_temporary(out.temporary);
        out.temporary.clear();
    }
}

bool write_output(Output& out, const std::string& text, std::string& error) {
    if (!open_output(out, error)) return false;
    errno = 0;
    // On a short write the temporary is removed and the target is left as it was.
    if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) {
        error = failure(out.path, errno);
        abandon_output(out);
        return false;
    }
    return commit_output(out, error);
}

}  // namespace pulse::report
