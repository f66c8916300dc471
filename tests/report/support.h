// Small helpers for the pulsereport tests: a temporary folder, whole-file
// reads and writes, and running a program with a bounded wait.
#ifndef TESTS_REPORT_SUPPORT_H
#define TESTS_REPORT_SUPPORT_H

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace support {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder of its own for one test, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/pulsereport-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        if (path.empty()) return;
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A started child process; its output goes to files in `dir`.
struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
};

inline Child start(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& dir, const std::string& tag) {
    Child child;
    child.out_path = dir + "/" + tag + ".stdout";
    child.err_path = dir + "/" + tag + ".stderr";
    child.pid = fork();
    if (child.pid == 0) {
        const int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null_in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(null_in, 0) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0))
            _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

struct Finished {
    bool timed_out = false;
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Waits at most `timeout` seconds; a child still running then is killed
// (by its pid) and reported as timed out.
inline Finished finish(const Child& child, double timeout) {
    Finished result;
    if (child.pid <= 0) return result;
    const double deadline = now_seconds() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        if (now_seconds() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            result.timed_out = true;
            break;
        }
        usleep(5000);
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    result.out = read_file(child.out_path);
    result.err = read_file(child.err_path);
    return result;
}

inline Finished run(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& dir, const std::string& tag, double timeout = 60) {
    return finish(start(args, cwd, dir, tag), timeout);
}

}  // namespace support

#endif
