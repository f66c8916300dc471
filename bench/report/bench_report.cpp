// How long pulsereport takes on a long record, next to `wc -w` reading the
// same files, and how little memory it needs whatever the record's length.
// Prints figures (wall time, the best of a few runs; processor time; peak
// memory); fails only when a program fails.
//
//   bench_report PULSEREPORT [DELAYS] [FOLDER]
//   bench_report PULSEREPORT --huge [DELAYS]
//   bench_report PULSEREPORT --wandering|--lossy [DELAYS [FOLDER]]
//
// DELAYS (default 1000000) is the number of delays in each of the two
// records; FOLDER (default: a new one under /tmp, removed afterwards) gets
// the generated logs. --huge (default 10^9 delays, about 2 GB a record)
// writes the pair into a temporary folder with a fast writer, reports it
// once, as text and as JSON, and removes it. --wandering (lossless, the
// implied delay spread over millions of values) and --lossy (1 % lost at
// random) do the same for the scale cases, default 10^7 delays, the best of
// three runs.
#include <algorithm>
#include <cstdint>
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
    double cpu_seconds = 0;  // user and system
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
    usage.cpu_seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                        static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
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
        const double cpu = i == 0 ? u.cpu_seconds : std::min(best.cpu_seconds, u.cpu_seconds);
        if (i == 0 || u.seconds < best.seconds) best = u;
        best.cpu_seconds = cpu;
    }
    return best;
}

// A record of `delays` values at the speed of the disk: values formatted by
// hand into a large buffer, the spacing of a paced stream with a little
// noise, every datagram arriving.
bool write_huge_pair(const std::string& folder, unsigned long long delays) {
    std::FILE* sender = std::fopen((folder + "/clientlogup.txt").c_str(), "wb");
    std::FILE* receiver = std::fopen((folder + "/serverlogup.txt").c_str(), "wb");
    bool ok = sender != nullptr && receiver != nullptr;
    if (ok) {
        std::fputs("Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\n"
                   "Delay Times: ", sender);
        std::fputs("Uploading:\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay times: ", receiver);
    }
    std::vector<char> send_text(1 << 20), receive_text(1 << 20);
    std::size_t s = 0, r = 0;
    std::uint64_t state = 88172645463325252ull;
    unsigned long long send_total = 0, receive_total = 0;
    const auto put = [](std::vector<char>& text, std::size_t& at, unsigned value) {
        char digits[12];
        int n = 0;
        do digits[n++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        while (n > 0) text[at++] = digits[--n];
        text[at++] = ' ';
    };
    for (unsigned long long i = 0; ok && i < delays; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const unsigned roll = static_cast<unsigned>(state % 1000);
        const unsigned delay = roll < 900 ? 2 : roll < 998 ? 3 : 17;
        send_total += delay;
        put(send_text, s, delay);
        if (i > 0) {
            const unsigned wobble = static_cast<unsigned>((state >> 20) % 10);
            const unsigned arrival = wobble == 0 ? delay + 1 : wobble == 1 ? delay - 1 : delay;
            receive_total += arrival;
            put(receive_text, r, arrival);
        }
        if (s > send_text.size() - 16) {
            ok = std::fwrite(send_text.data(), 1, s, sender) == s;
            s = 0;
        }
        if (r > receive_text.size() - 16) {
            ok = ok && std::fwrite(receive_text.data(), 1, r, receiver) == r;
            r = 0;
        }
    }
    if (ok) {
        ok = std::fwrite(send_text.data(), 1, s, sender) == s && std::fwrite(receive_text.data(), 1, r, receiver) == r;
        std::fprintf(sender, "\r\nElapsed Time: %llu ms\r\nDatagrams Sent: %llu\r\nBytes Sent: %llu\r\n",
                     send_total, delays, delays * 10);
        std::fprintf(receiver, "\r\nElapsed Time: %llu ms \r\nDatagrams received: %llu \r\nBytes Received: %llu \r\n",
                     receive_total + 20, delays, delays * 10);
    }
    if (sender != nullptr) ok = std::fclose(sender) == 0 && ok;
    if (receiver != nullptr) ok = std::fclose(receiver) == 0 && ok;
    return ok;
}

// The two records of a scale case, written as fast as the disk takes them.
struct PairWriter {
    std::FILE* sender = nullptr;
    std::FILE* receiver = nullptr;
    std::vector<char> send_text = std::vector<char>(1 << 20), receive_text = std::vector<char>(1 << 20);
    std::size_t s = 0, r = 0;
    bool ok = false;
    unsigned long long sends = 0, arrivals = 0, send_total = 0, receive_total = 0;
};

void put_delay(PairWriter& w, std::vector<char>& text, std::size_t& at, std::FILE* file, unsigned value) {
    char digits[12];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0) text[at++] = digits[--n];
    text[at++] = ' ';
    if (at > text.size() - 16) {
        w.ok = w.ok && std::fwrite(text.data(), 1, at, file) == at;
        at = 0;
    }
}

bool open_pair(PairWriter& w, const std::string& folder) {
    w.sender = std::fopen((folder + "/clientlogup.txt").c_str(), "wb");
    w.receiver = std::fopen((folder + "/serverlogup.txt").c_str(), "wb");
    w.ok = w.sender != nullptr && w.receiver != nullptr;
    if (w.ok) {
        std::fputs("Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\n"
                   "Delay Times: ", w.sender);
        std::fputs("Uploading:\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay times: ", w.receiver);
    }
    return w.ok;
}

void send(PairWriter& w, unsigned delay) {
    ++w.sends;
    w.send_total += delay;
    put_delay(w, w.send_text, w.s, w.sender, delay);
}

// The receiver writes no delay for its first arrival.
void arrive(PairWriter& w, unsigned delay) {
    if (w.arrivals++ == 0) return;
    w.receive_total += delay;
    put_delay(w, w.receive_text, w.r, w.receiver, delay);
}

bool close_pair(PairWriter& w) {
    if (w.ok) {
        w.ok = std::fwrite(w.send_text.data(), 1, w.s, w.sender) == w.s &&
               std::fwrite(w.receive_text.data(), 1, w.r, w.receiver) == w.r;
        std::fprintf(w.sender, "\r\nElapsed Time: %llu ms\r\nDatagrams Sent: %llu\r\nBytes Sent: %llu\r\n",
                     w.send_total, w.sends, w.sends * 10);
        std::fprintf(w.receiver,
                     "\r\nElapsed Time: %llu ms \r\nDatagrams received: %llu \r\nBytes Received: %llu \r\n",
                     w.receive_total + 20, w.arrivals, w.arrivals * 10);
    }
    if (w.sender != nullptr) w.ok = std::fclose(w.sender) == 0 && w.ok;
    if (w.receiver != nullptr) w.ok = std::fclose(w.receiver) == 0 && w.ok;
    return w.ok;
}

// Lossless, but the implied delay wanders without bound: the sender's
// spacings are 1 or 2 ms and the receiver's 0, 1 or 2 ms, each drawn at
// random, so the delay drifts by half a millisecond a datagram and spreads
// over millions of values.
bool write_wandering_pair(const std::string& folder, unsigned long long delays) {
    PairWriter w;
    std::mt19937_64 random(26);
    if (!open_pair(w, folder)) return close_pair(w);
    for (unsigned long long i = 0; w.ok && i < delays; ++i) {
        const std::uint64_t roll = random();
        send(w, 1 + static_cast<unsigned>(roll & 1));
        arrive(w, static_cast<unsigned>((roll >> 8) % 3));
    }
    return close_pair(w);
}

// A paced stream (mostly 2 ms, sometimes 3, now and then 17) through a
// path that adds 20 to 22 ms at random and loses 1 % of the datagrams at
// random: the alignment has to be inferred.
bool write_lossy_pair(const std::string& folder, unsigned long long delays) {
    PairWriter w;
    std::mt19937_64 random(27);
    if (!open_pair(w, folder)) return close_pair(w);
    unsigned long long send_time = 0, last_arrival = 0;
    bool arrived_before = false;
    for (unsigned long long i = 0; w.ok && i < delays; ++i) {
        const std::uint64_t roll = random();
        const unsigned r = static_cast<unsigned>(roll % 1000);
        const unsigned delay = r < 900 ? 2 : r < 998 ? 3 : 17;
        send(w, delay);
        if (i > 0) send_time += delay;  // the first runs from the start mark
        // The first and the last arrive, so that the loss lies between them.
        const bool lost = i > 0 && i + 1 < delays && (roll >> 16) % 100 == 0;
        if (lost) continue;
        const unsigned long long at = std::max(last_arrival, send_time + 20 + (roll >> 32) % 3);
        arrive(w, static_cast<unsigned>(arrived_before ? at - last_arrival : 0));
        last_arrival = at;
        arrived_before = true;
    }
    return close_pair(w);
}

void print(const char* label, const Usage& u) {
    std::printf("%-28s%7.3f s  %7ld KiB peak  %7.3f s processor\n", label, u.seconds, u.max_rss_kib, u.cpu_seconds);
}

int huge(const std::string& report, unsigned long long delays) {
    char name[] = "/tmp/pulsereport-huge-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = name;
    const double began = now();
    const bool written = write_huge_pair(folder, delays);
    const long bytes = file_size(folder + "/clientlogup.txt") + file_size(folder + "/serverlogup.txt");
    int status = 0;
    if (!written) {
        std::fprintf(stderr, "bench_report: could not write the logs in %s (disk full?)\n", folder.c_str());
        status = 1;
    } else {
        std::printf("a record of %llu delays and its partner, %.2f GB together, written in %.1f s\n", delays,
                    static_cast<double>(bytes) / 1e9, now() - began);
        const Usage text = measure({report}, folder);
        const Usage json = measure({report, "--json"}, folder);
        const Usage words = measure({"wc", "-w", "clientlogup.txt", "serverlogup.txt"}, folder);
        if (text.status != 0 || json.status != 0 || words.status != 0) {
            std::fprintf(stderr, "bench_report: a program failed (statuses %d %d %d)\n", text.status,
                         json.status, words.status);
            status = 1;
        } else {
            print("pulsereport (text):", text);
            print("pulsereport --json:", json);
            print("wc -w on the same files:", words);
            std::printf("pulsereport / wc -w:        %7.1f x\n", text.seconds / words.seconds);
        }
    }
    const std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    return status;
}

// One scale case: the pair written, reported as text and as JSON (the
// best of `runs`), and `wc -w` on the same files.
int scale_case(const std::string& report, const char* name, unsigned long long delays, int runs,
               std::string folder) {
    const bool remove_folder = folder.empty();
    char folder_name[] = "/tmp/pulsereport-scale-XXXXXX";
    if (remove_folder && mkdtemp(folder_name) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    if (remove_folder) folder = folder_name;
    const bool wandering = std::strcmp(name, "--wandering") == 0;
    const bool written = wandering ? write_wandering_pair(folder, delays) : write_lossy_pair(folder, delays);
    int status = 0;
    if (!written) {
        std::fprintf(stderr, "bench_report: could not write the logs in %s\n", folder.c_str());
        status = 1;
    } else {
        const long bytes = file_size(folder + "/clientlogup.txt") + file_size(folder + "/serverlogup.txt");
        std::printf("%s: a record of %llu delays and its partner, %.1f MB together\n",
                    wandering ? "lossless, the implied delay wandering" : "1 % lost at random", delays,
                    static_cast<double>(bytes) / 1e6);
        const Usage text = best_of(runs, {report}, folder);
        const Usage json = best_of(runs, {report, "--json"}, folder);
        const Usage words = best_of(runs, {"wc", "-w", "clientlogup.txt", "serverlogup.txt"}, folder);
        if (text.status != 0 || json.status != 0 || words.status != 0) {
            std::fprintf(stderr, "bench_report: a program failed (statuses %d %d %d)\n", text.status,
                         json.status, words.status);
            status = 1;
        } else {
            print("pulsereport (text):", text);
            print("pulsereport --json:", json);
            print("wc -w on the same files:", words);
            std::printf("pulsereport / wc -w:        %7.1f x\n", text.seconds / words.seconds);
        }
    }
    const std::string command = "rm -rf '" + folder + "'";
    if (remove_folder && std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    return status;
}

// The program as a path that still holds after the child changes folder.
std::string absolute(const std::string& program) {
    if (program.find('/') == std::string::npos) return program;  // found on PATH
    char* resolved = realpath(program.c_str(), nullptr);
    if (resolved == nullptr) return program;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_report PULSEREPORT [DELAYS] [FOLDER]\n", stderr);
        return 2;
    }
    // Every run below starts in the records' folder.
    const std::string report = absolute(argv[1]);
    if (argc > 2 && (std::strcmp(argv[2], "--wandering") == 0 || std::strcmp(argv[2], "--lossy") == 0)) {
        const unsigned long long delays = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000000ull;
        return scale_case(report, argv[2], delays, delays >= 100000 ? 3 : 1, argc > 4 ? argv[4] : "");
    }
    if (argc > 2 && std::strcmp(argv[2], "--huge") == 0)
        return huge(report, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000000ull);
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
    print("pulsereport (text):", text);
    print("pulsereport --json:", json);
    print("pulsereport --csv --svg:", all);
    print("wc -w on the same files:", words);
    std::printf("pulsereport / wc -w:        %7.1f x\n", words.seconds > 0 ? text.seconds / words.seconds : 0.0);
    std::printf("pulsereport --json / wc -w: %7.1f x\n", words.seconds > 0 ? json.seconds / words.seconds : 0.0);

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
