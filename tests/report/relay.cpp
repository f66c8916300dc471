// A test relay on the host's own address: forwards datagrams between a
// pulsetap and a pulsehub and drops chosen payload datagrams, so a test
// knows exactly which were lost. Start requests and end markers always
// pass.
//
// Usage: relay LISTEN_PORT HUB_PORT DROPS
//   LISTEN_PORT  the port pulsetap is given; the relay binds it
//   HUB_PORT     pulsehub's port on the same address
//   DROPS        which payload datagrams (1-based, in the order they pass)
//                to drop: "none", a list "7,300-309", "every:K" or
//                "random:SHARE:SEED"
// Prints "ready" once bound, then at its end "dropped N" and a line of the
// dropped numbers. Ends 2 s after the first end marker, or after 120 s.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* call) {
    std::fprintf(stderr, "relay: %s: %s\n", call, std::strerror(errno));
    std::exit(1);
}

in_addr host_address() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) die("gethostname");
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "relay: the host name %s has no IPv4 address\n", name);
        std::exit(1);
    }
    const in_addr address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

int bound_socket(in_addr address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind");
    // Both programs write at their own pace; bursts must not be lost here.
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

struct Drops {
    std::set<std::uint64_t> listed;
    std::uint64_t every = 0;
    double share = 0;
    std::mt19937_64 random;
    bool drop(std::uint64_t n) {
        if (every != 0) return n % every == 0;
        if (share > 0) return std::uniform_real_distribution<double>(0, 1)(random) < share;
        return listed.count(n) != 0;
    }
};

Drops parse_drops(const std::string& text) {
    Drops d;
    if (text.rfind("every:", 0) == 0) {
        d.every = std::strtoull(text.c_str() + 6, nullptr, 10);
    } else if (text.rfind("random:", 0) == 0) {
        char* end = nullptr;
        d.share = std::strtod(text.c_str() + 7, &end);
        d.random.seed(*end == ':' ? std::strtoull(end + 1, nullptr, 10) : 1);
    } else if (text != "none") {
        const char* p = text.c_str();
        while (*p != '\0') {
            char* end = nullptr;
            const std::uint64_t first = std::strtoull(p, &end, 10);
            std::uint64_t last = first;
            if (*end == '-') last = std::strtoull(end + 1, &end, 10);
            for (std::uint64_t n = first; n <= last; ++n) d.listed.insert(n);
            p = *end == ',' ? end + 1 : end;
            if (end == p && *p != '\0') break;
        }
    }
    return d;
}

bool is_text(const char* data, ssize_t length, const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    return static_cast<std::size_t>(length) == n && std::memcmp(data, text, n) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay LISTEN_PORT HUB_PORT DROPS\n");
        return 2;
    }
    const in_addr address = host_address();
    const int client_side = bound_socket(address, static_cast<std::uint16_t>(std::atoi(argv[1])));
    const int hub_side = bound_socket(address, 0);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_addr = address;
    hub.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    Drops drops = parse_drops(argv[3]);
    std::printf("ready\n");
    std::fflush(stdout);

    sockaddr_in client{};
    bool has_client = false;
    std::uint64_t payloads = 0;
    std::vector<std::uint64_t> dropped;
    using clock = std::chrono::steady_clock;
    const clock::time_point give_up = clock::now() + std::chrono::seconds(120);
    clock::time_point stop = give_up;
    char buffer[65536];
    while (clock::now() < stop) {
        pollfd fds[2] = {{client_side, POLLIN, 0}, {hub_side, POLLIN, 0}};
        const int ready = poll(fds, 2, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("recvfrom");
            }
            if (i == 0) {
                client = from;
                has_client = true;
            } else if (!has_client) {
                continue;
            }
            if (is_text(buffer, n, "THE END\r\n")) {
                if (stop == give_up) stop = clock::now() + std::chrono::seconds(2);
            } else if (!is_text(buffer, n, "START\r\n")) {
                ++payloads;
                if (drops.drop(payloads)) {
                    dropped.push_back(payloads);
                    continue;
                }
            }
            const int out = i == 0 ? hub_side : client_side;
            const sockaddr_in& to = i == 0 ? hub : client;
            if (sendto(out, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
                errno != ECONNREFUSED)
                die("sendto");
        }
    }
    std::printf("dropped %zu\n", dropped.size());
    for (const std::uint64_t n : dropped) std::printf("%llu ", static_cast<unsigned long long>(n));
    std::printf("\n");
    return 0;
}
