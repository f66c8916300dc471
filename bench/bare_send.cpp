// The bare sender of the benchmarks: the least a program can do to put
// datagrams on the wire, so that what pulsetap achieves can be read as a
// fraction of what this machine allows.
//
//   bare_send ADDRESS PORT COUNT [--pause-ms P | --rate R] [--size S]
//             [--markers K]
//
// ADDRESS is an IPv4 or an IPv6 literal.
// Without a pause or rate it sends COUNT datagrams back to back (the limit).
// --pause-ms sleeps P ms with nanosleep before every send, the naive paced
// loop. --rate spaces sends R per second against absolute deadlines, the
// feed for finding the highest rate a receiver keeps. Afterwards K end
// markers (default 20, 2 ms apart, after a 20 ms gap so that a receiver's
// queue has drained) tell a pulsehub or bare_receive that the run is over.
// Prints "sent=N seconds=S rate=R" for the payload phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
    std::fputs("usage: bare_send ADDRESS PORT COUNT [--pause-ms P | --rate R] [--size S] "
               "[--markers K]\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) usage();
    // Either family's address in one place, its length fixed before the
    // loop as a program that knows its family would have it.
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } to{};
    socklen_t to_length;
    const auto port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    int family = AF_INET;
    if (std::strchr(argv[1], ':') != nullptr) {
        family = AF_INET6;
        to.v6.sin6_family = AF_INET6;
        to.v6.sin6_port = port;
        if (inet_pton(AF_INET6, argv[1], &to.v6.sin6_addr) != 1) usage();
        to_length = sizeof to.v6;
    } else {
        to.v4.sin_family = AF_INET;
        to.v4.sin_port = port;
        if (inet_pton(AF_INET, argv[1], &to.v4.sin_addr) != 1) usage();
        to_length = sizeof to.v4;
    }
    const long count = std::atol(argv[3]);
    double pause_ms = -1;
    double rate = 0;
    long size = 16;
    long markers = 20;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pause-ms") == 0) pause_ms = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--size") == 0) size = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--markers") == 0) markers = std::atol(argv[i + 1]);
        else usage();
    }
    if (size < 3 || size > 4096) usage();

    // The payload has the shape pulsetap sends: text, CR LF, NUL.
    char payload[4096];
    std::memset(payload, 'x', static_cast<std::size_t>(size));
    payload[size - 3] = '\r';
    payload[size - 2] = '\n';
    payload[size - 1] = '\0';
    const auto length = static_cast<std::size_t>(size);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);

    const int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return 1;
    }

    long failed = 0;
    const double begin = now_s();
    if (pause_ms > 0) {
        const long ns = static_cast<long>(pause_ms * 1e6);
        const timespec span{static_cast<time_t>(ns / 1000000000), ns % 1000000000};
        for (long i = 0; i < count; ++i) {
            nanosleep(&span, nullptr);
            if (sendto(s, payload, length, 0, address, to_length) < 0) ++failed;
        }
    } else if (rate > 0) {
        const double step = 1.0 / rate;
        for (long i = 0; i < count; ++i) {
            const double due = begin + static_cast<double>(i) * step;
            while (now_s() < due) {
            }
            if (sendto(s, payload, length, 0, address, to_length) < 0) ++failed;
        }
    } else {
        for (long i = 0; i < count; ++i)
            if (sendto(s, payload, length, 0, address, to_length) < 0) ++failed;
    }
    const double seconds = now_s() - begin;

    static const char marker[] = "THE END\r\n";
    const timespec gap{0, 20000000};
    const timespec between{0, 2000000};
    nanosleep(&gap, nullptr);
    for (long i = 0; i < markers; ++i) {
        sendto(s, marker, sizeof marker, 0, address, to_length);
        nanosleep(&between, nullptr);
    }
    close(s);
    std::printf("sent=%ld failed=%ld seconds=%.6f rate=%.1f\n", count - failed, failed, seconds,
                seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    return 0;
}
