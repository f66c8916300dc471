// The pulsereport tests' view of the shared test support: programs run
// with a bounded wait, their status as a shell reports it, and whole-file
// writes for hand-made logs.
#ifndef TESTS_REPORT_SUPPORT_H
#define TESTS_REPORT_SUPPORT_H

#include <fstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace support {

using testing_support::read_file;
using testing_support::TempDir;

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The programs write CR LF; fixtures are written with LF and converted.
inline std::string crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline double now_seconds() { return testing_support::now_ms() / 1000; }

// A started program; `args` begins with its path.
struct Child {
    testing_support::Process process;
};

struct Finished {
    bool timed_out = false;
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

inline Child start(const std::vector<std::string>& args, const std::string& cwd) {
    return {testing_support::start(args[0], {args.begin() + 1, args.end()}, cwd)};
}

// Waits at most `timeout` seconds; a program still running then is killed
// (by its pid) and reported as timed out.
inline Finished finish(Child child, double timeout) {
    testing_support::finish(child.process, static_cast<int>(timeout * 1000));
    const testing_support::Process& p = child.process;
    return {p.timed_out, p.term_signal != 0 ? 128 + p.term_signal : p.exit_status, p.out, p.err};
}

inline Finished run(const std::vector<std::string>& args, const std::string& cwd, double timeout = 60) {
    return finish(start(args, cwd), timeout);
}

}  // namespace support

#endif
