// The bare receiver and independent observer of the benchmarks.
//
//   bare_receive PORT [--rcvbuf BYTES] [--stamps] [--pause-ms P] [--capture]
//                [--size S] [--expect N] [--idle-ms M] [--wait-ms W] [--ipv6]
//
// Counting (the default): a plain recvfrom loop on 127.0.0.1:PORT (::1 with
// --ipv6), the
// least a receiver can do; it counts every datagram until an end marker,
// N datagrams, or M ms of silence after the first one (W ms before it).
// --rcvbuf asks for a receive queue of that size (0: the system default).
//
// --stamps records the kernel's arrival time of every datagram, so that the
// spacing a sender achieves is measured outside the sender; with --pause-ms
// it prints the statistics of spacing minus the requested pause.
//
// --capture observes instead of receiving: a packet socket on the loopback
// interface sees datagrams to PORT that another program (iperf3's server)
// receives. Only datagrams of S bytes count there (the payload, not a
// peer's control traffic).
//
// Prints "ready" once it listens, then one line of key=value results.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void fail(const char* call) {
    std::fprintf(stderr, "bare_receive: %s: %s\n", call, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fputs("usage: bare_receive PORT [--rcvbuf BYTES] [--stamps] [--pause-ms P] [--capture] "
               "[--size S] [--expect N] [--idle-ms M] [--wait-ms W] [--ipv6]\n",
               stderr);
    std::exit(2);
}

bool is_end_marker(const char* data, long length) {
    static const char marker[] = "THE END\r\n";
    return length >= static_cast<long>(sizeof marker) &&
           std::memcmp(data, marker, sizeof marker) == 0;
}

// The UDP payload length of a captured IPv4 packet to `port`, or -1.
long captured_payload(const unsigned char* packet, long length, std::uint16_t port) {
    if (length < static_cast<long>(sizeof(iphdr))) return -1;
    const auto* ip = reinterpret_cast<const iphdr*>(packet);
    const long header = ip->ihl * 4L;
    if (ip->protocol != IPPROTO_UDP || length < header + static_cast<long>(sizeof(udphdr)))
        return -1;
    const auto* udp = reinterpret_cast<const udphdr*>(packet + header);
    if (ntohs(udp->dest) != port) return -1;
    return static_cast<long>(ntohs(udp->len)) - static_cast<long>(sizeof(udphdr));
}

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    long rcvbuf = 0;
    bool stamps = false;
    bool capture = false;
    double pause_ms = 0;
    long size = -1;
    long expect = 0;
    long idle_ms = 2000;
    long wait_ms = 30000;
    bool ipv6 = false;
    for (int i = 2; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--stamps") == 0) stamps = true;
        else if (std::strcmp(argv[i], "--ipv6") == 0) ipv6 = true;
        else if (std::strcmp(argv[i], "--capture") == 0) capture = stamps = true;
        else if (!has_value) usage();
        else if (std::strcmp(argv[i], "--rcvbuf") == 0) rcvbuf = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--pause-ms") == 0) pause_ms = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--size") == 0) size = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--expect") == 0) expect = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--idle-ms") == 0) idle_ms = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--wait-ms") == 0) wait_ms = std::atol(argv[++i]);
        else usage();
    }

    int s;
    if (capture) {
        s = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (s < 0) fail("socket(AF_PACKET)");
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (link.sll_ifindex == 0) fail("if_nametoindex(lo)");
        if (bind(s, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) fail("bind(lo)");
    } else {
        s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (s < 0) fail("socket");
        if (rcvbuf > 0) {
            int wanted = static_cast<int>(rcvbuf);
            if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        }
        if (ipv6) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(port);
            local.sin6_addr = in6addr_loopback;
            if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind");
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind");
        }
    }
    int granted = 0;
    socklen_t granted_length = sizeof granted;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &granted_length);
    if (stamps) {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            fail("setsockopt(SO_TIMESTAMPNS)");
    }
    // Every wait is bounded: the loop looks at the clock at least this often.
    const timeval poll_step{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &poll_step, sizeof poll_step);

    std::vector<std::int64_t> arrivals;
    if (stamps) arrivals.reserve(static_cast<std::size_t>(expect > 0 ? expect : 1 << 20));

    std::printf("ready\n");
    std::fflush(stdout);

    static unsigned char buffer[65536];
    long received = 0;
    long long bytes = 0;
    std::int64_t first_ns = 0;
    std::int64_t last_ns = 0;
    const std::int64_t started = monotonic_ns();
    bool ended_by_marker = false;
    for (;;) {
        long length;
        std::int64_t kernel_ns = 0;
        if (!stamps) {
            length = recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
        } else {
            char control[256];
            sockaddr_ll from{};
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = capture ? sizeof from : 0;
            if (!capture) message.msg_name = nullptr;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            length = recvmsg(s, &message, 0);
            if (length >= 0) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
                     c = CMSG_NXTHDR(&message, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t;
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        kernel_ns = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
                    }
                }
                // On loopback every packet passes twice: once going out,
                // once coming in. Only the arrival is a datagram received.
                if (capture && from.sll_pkttype != PACKET_HOST) continue;
            }
        }
        const std::int64_t now = monotonic_ns();
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("recv");
            if (received == 0 ? now - started > wait_ms * 1000000LL
                              : now - last_ns > idle_ms * 1000000LL)
                break;
            continue;
        }
        if (capture) {
            length = captured_payload(buffer, length, port);
            if (length < 0 || (size >= 0 && length != size)) continue;
        } else if (is_end_marker(reinterpret_cast<char*>(buffer), length)) {
            ended_by_marker = true;
            break;
        } else if (size >= 0 && length != size) {
            continue;
        }
        if (received == 0) first_ns = now;
        last_ns = now;
        ++received;
        bytes += length;
        if (stamps && arrivals.size() < arrivals.capacity()) arrivals.push_back(kernel_ns);
        if (expect > 0 && received >= expect) break;
    }
    close(s);

    const double span_s = static_cast<double>(last_ns - first_ns) * 1e-9;
    std::printf("received=%ld bytes=%lld rcvbuf=%d marker=%d first_ns=%lld last_ns=%lld "
                "span_s=%.6f rate=%.1f",
                received, bytes, granted, ended_by_marker ? 1 : 0,
                static_cast<long long>(first_ns), static_cast<long long>(last_ns), span_s,
                span_s > 0 ? static_cast<double>(received - 1) / span_s : 0.0);
    if (stamps && arrivals.size() >= 2) {
        // The error of each spacing against the requested pause, in µs.
        std::vector<double> errors;
        errors.reserve(arrivals.size() - 1);
        double sum = 0;
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            const double spacing_us = static_cast<double>(arrivals[i] - arrivals[i - 1]) * 1e-3;
            errors.push_back(spacing_us - pause_ms * 1000.0);
            sum += errors.back();
        }
        std::sort(errors.begin(), errors.end());
        std::printf(" gaps=%zu err_mean_us=%.2f err_p50_us=%.2f err_p99_us=%.2f err_max_us=%.2f "
                    "err_min_us=%.2f",
                    errors.size(), sum / static_cast<double>(errors.size()),
                    percentile(errors, 0.5), percentile(errors, 0.99), errors.back(),
                    errors.front());
    }
    std::printf("\n");
    return 0;
}
