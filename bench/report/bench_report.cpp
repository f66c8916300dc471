// How long pulsereport takes on a long record, next to `wc -w` reading the
// same files, and how its memory follows the record it reports rather than
// the size of the file. Prints figures; fails only when a program fails.
//
//   bench_report PULSEREPORT [DELAYS] [FOLDER]
//
// DELAYS (default 1000000) is the number of delays in each of the two
// records; FOLDER (default: a new one under /tmp, removed afterwards) gets
// the generated logs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Usage {
    int status = -1;
    double seconds = 0;
    long max_rss_kib = 0;
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs a program with its output thrown away; wall time and peak memory.
Usage measure(const std::vector<std::string>& args, const std::string& cwd) {
    Usage usage;
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid) return usage;
    usage.seconds = now() - start;
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usage.max_rss_kib = use.ru_maxrss;
    return usage;
}

// Delays as a paced stream shows them: mostly the pause, sometimes one more
// millisecond, now and then a spike; the arrivals the same spacing give or
// take a millisecond, every datagram arriving, so that the report lines the
// two up datagram by datagram.
void write_pair(std::FILE* sender, std::FILE* receiver, long delays, std::mt19937& random) {
    std::fputs("Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\n"
               "Delay Times: ",
               sender);
    std::fputs("Uploading:\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay times: ", receiver);
    unsigned long long sent_total = 0, received_total = 0;
    for (long i = 0; i < delays; ++i) {
        const unsigned r = random() % 1000;
        const unsigned delay = r < 900 ? 2 : r < 998 ? 3 : 17;
        sent_total += delay;
        std::fprintf(sender, "%u ", delay);
        if (i == 0) continue;  // the first send delay runs from the start mark
        const unsigned wobble = random() % 10;
        const unsigned arrival = wobble == 0 ? delay + 1 : wobble == 1 && delay > 0 ? delay - 1 : delay;
        received_total += arrival;
        std::fprintf(receiver, "%u ", arrival);
    }
    std::fprintf(sender, "\r\nElapsed Time: %llu ms\r\nDatagrams Sent: %ld\r\nBytes Sent: %ld\r\n", sent_total,
                 delays, delays * 10);
    std::fprintf(receiver, "\r\nElapsed Time: %llu ms \r\nDatagrams received: %ld \r\nBytes Received: %ld \r\n",
                 received_total + 20, delays, delays * 10);
}

bool write_logs(const std::string& folder, long delays, bool small_last) {
    std::mt19937 random(42);
    std::FILE* sender = std::fopen((folder + "/clientlogup.txt").c_str(), "wb");
    std::FILE* receiver = std::fopen((folder + "/serverlogup.txt").c_str(), "wb");
    bool ok = sender != nullptr && receiver != nullptr;
    if (ok) {
        write_pair(sender, receiver, delays, random);
        if (small_last) write_pair(sender, receiver, 10, random);
    }
    if (sender != nullptr) ok = std::fclose(sender) == 0 && ok;
    if (receiver != nullptr) ok = std::fclose(receiver) == 0 && ok;
    return ok;
}

long file_size(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// The best of a few runs: the figure a quiet machine would give.
Usage best_of(int runs, const std::vector<std::string>& args, const std::string& cwd) {
    Usage best;
    for (int i = 0; i < runs; ++i) {
        const Usage u = measure(args, cwd);
        if (u.status != 0) return u;
        if (i == 0 || u.seconds < best.seconds) best = u;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_report PULSEREPORT [DELAYS] [FOLDER]\n", stderr);
        return 2;
    }
    const std::string report = argv[1];
    const long delays = argc > 2 ? std::atol(argv[2]) : 1000000;
    std::string folder = argc > 3 ? argv[3] : "";
    bool remove_folder = false;
    if (folder.empty()) {
        char name[] = "/tmp/pulsereport-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = name;
        remove_folder = true;
    }
    if (delays < 1 || !write_logs(folder, delays, false)) {
        std::fprintf(stderr, "bench_report: could not write the logs in %s\n", folder.c_str());
        return 1;
    }
    const int runs = delays >= 100000 ? 5 : 1;
    const long bytes = file_size(folder + "/clientlogup.txt") + file_size(folder + "/serverlogup.txt");
    std::printf("a record of %ld delays and its partner, %.1f MB together\n", delays, bytes / 1e6);

    const Usage text = best_of(runs, {report}, folder);
    const Usage json = best_of(runs, {report, "--json"}, folder);
    const Usage all = best_of(runs, {report, "--csv", "rows.csv", "--svg", "report.svg"}, folder);
    const Usage words = best_of(runs, {"wc", "-w", "clientlogup.txt", "serverlogup.txt"}, folder);
    if (text.status != 0 || json.status != 0 || all.status != 0 || words.status != 0) {
        std::fprintf(stderr, "bench_report: a program failed (statuses %d %d %d %d)\n", text.status,
                     json.status, all.status, words.status);
        return 1;
    }
    std::printf("pulsereport (text):         %7.3f s  %7ld KiB peak\n", text.seconds, text.max_rss_kib);
    std::printf("pulsereport --json:         %7.3f s  %7ld KiB peak\n", json.seconds, json.max_rss_kib);
    std::printf("pulsereport --csv --svg:    %7.3f s  %7ld KiB peak\n", all.seconds, all.max_rss_kib);
    std::printf("wc -w on the same files:    %7.3f s  %7ld KiB peak\n", words.seconds, words.max_rss_kib);
    std::printf("pulsereport / wc -w:        %7.1f x\n", words.seconds > 0 ? text.seconds / words.seconds : 0.0);

    // The same long record followed by a short one: reporting the short
    // (last) record must cost little memory, whatever comes before it.
    if (!write_logs(folder, delays, true)) return 1;
    const Usage last = best_of(1, {report}, folder);
    const Usage first = best_of(1, {report, "--record", "1"}, folder);
    if (last.status != 0 || first.status != 0) {
        std::fprintf(stderr, "bench_report: pulsereport failed on two records\n");
        return 1;
    }
    std::printf("long record then a short one: reporting the short one %7ld KiB peak, the long one %7ld KiB peak\n",
                last.max_rss_kib, first.max_rss_kib);

    if (remove_folder) {
        const std::string command = "rm -rf '" + folder + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    }
    return 0;
}
