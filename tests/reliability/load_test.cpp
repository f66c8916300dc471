// Load on loopback: many senders into one receiver, one sender at full
// speed for a million datagrams, and memory that does not grow with the
// count. Counts and bytes are asserted exactly; where the kernel may drop at
// full speed, its own UDP counters (in a network namespace of this test
// alone) say how many, so every datagram is still accounted for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "programs.h"

namespace {

using namespace testing_support;
using namespace reliability;

// What a record on disk says: its delay values and its two totals.
struct Record {
    std::uint64_t delay_values = 0;
    bool has_delay_line = false;
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    bool complete = false;
};

std::uint64_t number_after(const std::string& text, const std::string& label, bool& found) {
    const std::size_t at = text.find(label);
    found = found && at != std::string::npos;
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

// Too long for a regular expression: a million delay values.
Record parse_record(const std::string& text, bool sender) {
    Record r;
    const std::string delay_label = sender ? "Delay Times: " : "Delay times: ";
    const std::size_t start = text.find(delay_label);
    if (start != std::string::npos) {
        r.has_delay_line = true;
        const std::size_t end = text.find("\r\n", start);
        for (std::size_t i = start + delay_label.size(); i < end && i < text.size(); ++i)
            if (text[i] == ' ') ++r.delay_values;
    }
    r.complete = true;
    r.datagrams = number_after(text, sender ? "Datagrams Sent: " : "Datagrams received: ", r.complete);
    r.bytes = number_after(text, sender ? "Bytes Sent: " : "Bytes Received: ", r.complete);
    return r;
}

using Load = LoopbackTest;

TEST_F(Load, EightConcurrentSendersAreAllCounted) {
    PrivateNetwork net;  // when it can be had, its counters prove no drop
    const UdpCounters before = udp_counters();
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 5000));

    constexpr int senders = 8;
    constexpr int rounds = 250;
    constexpr int burst = 20;  // per sender and round
    // The senders go in rounds of concurrent bursts, and the next round
    // starts once the receiver has taken everything: at most 160 datagrams
    // wait at once, which even an unprivileged receive queue holds. That is
    // the rate this machine carries, however slow the receiver's build.
    std::barrier round(senders + 1);
    // The sockets and the destination are made here: the host-name lookup
    // behind them is not safe to run on several threads at once.
    const std::string address = host_address_text();
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
    std::vector<std::unique_ptr<Peer>> peers;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::uint64_t expected_bytes = 0;
    for (int i = 0; i < senders; ++i) {
        // Each sender's datagrams have their own length, so the byte total
        // shows whose were lost.
        const std::string payload = with_nul(std::string(static_cast<std::size_t>(i + 1), 'a') + "\r\n");
        expected_bytes += static_cast<std::uint64_t>(rounds) * burst * payload.size();
        peers.push_back(std::make_unique<Peer>());
        const int fd = peers.back()->fd;
        threads.emplace_back([payload, fd, destination, &failures, &round] {
            for (int r = 0; r < rounds; ++r) {
                round.arrive_and_wait();
                for (int n = 0; n < burst; ++n)
                    if (sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
                        ++failures;
                round.arrive_and_wait();
            }
        });
    }
    bool drained = true;
    for (int r = 0; r < rounds; ++r) {
        round.arrive_and_wait();
        round.arrive_and_wait();
        drained = drained && wait_for_empty_queue(port, 10000);
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, 0);
    ASSERT_TRUE(drained);
    Peer closer;
    closer.send(port, with_nul("THE END\r\n"));
    finish(server, 20000);
    const UdpCounters after = udp_counters();
    EXPECT_EQ(server.exit_status, 0);
    if (net.active) {
        EXPECT_EQ(after.in_errors - before.in_errors, 0u) << "the kernel dropped some";
    }

    const Record r = parse_record(read_file(dir.file("serverlogup.txt")), false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.datagrams, static_cast<std::uint64_t>(senders * rounds * burst));
    EXPECT_EQ(r.bytes, expected_bytes);
    EXPECT_EQ(r.delay_values, static_cast<std::uint64_t>(senders * rounds * burst - 1));
}

struct Pair {
    Process server;
    Process client;
    Record sent;
    Record received;
    UdpCounters before;
    UdpCounters after;
};

// One upload at pause 0 from pulsetap into pulsehub.
Pair upload(const TempDir& dir, int count, const std::string& message) {
    Pair p;
    const std::uint16_t port = free_port();
    p.before = udp_counters();
    p.server = start(hub, {std::to_string(port)}, dir.path);
    EXPECT_TRUE(wait_for_bound_port(port, 5000));
    p.client = start(tap, {std::to_string(port), "127.0.0.1", std::to_string(count), "0", message},
                     dir.path);
    finish(p.client, 60000);
    finish(p.server, 20000);
    p.after = udp_counters();
    p.sent = parse_record(read_file(dir.file("clientlogup.txt")), true);
    p.received = parse_record(read_file(dir.file("serverlogup.txt")), false);
    std::remove(dir.file("clientlogup.txt").c_str());
    std::remove(dir.file("serverlogup.txt").c_str());
    return p;
}

TEST_F(Load, AMillionDatagramsAtFullSpeedAreCountedExactlyInFlatMemory) {
    PrivateNetwork net;
    const std::string message = "pulse";  // 8-byte datagrams
    const Pair small = upload(dir, 1000, message);
    const Pair large = upload(dir, 1000000, message);

    for (const Pair* p : {&small, &large}) {
        ASSERT_FALSE(p->client.timed_out);
        ASSERT_FALSE(p->server.timed_out);
        EXPECT_EQ(p->client.exit_status, 0);
        EXPECT_EQ(p->server.exit_status, 0);
    }
    // The sender's record is exact whatever the network does.
    EXPECT_EQ(large.sent.datagrams, 1000000u);
    EXPECT_EQ(large.sent.bytes, 8000000u);
    EXPECT_EQ(large.sent.delay_values, 1000000u);

    // The receiver counts exactly what the kernel delivered. In a namespace
    // of this test alone, every payload is either counted or in the kernel's
    // drop counter; the drop counter may also hold some of the 100 end
    // markers, never more.
    const std::uint64_t received = large.received.datagrams;
    const std::uint64_t dropped = large.after.in_errors - large.before.in_errors;
    EXPECT_LE(received, 1000000u);
    EXPECT_EQ(large.received.bytes, received * 8);
    EXPECT_EQ(large.received.delay_values, received - 1);
    EXPECT_GE(received + dropped, 1000000u);
    if (net.active) {
        EXPECT_LE(received + dropped, 1000100u);
        if (dropped == 0) {
            EXPECT_EQ(received, 1000000u);
        }
    }
    RecordProperty("received", std::to_string(received));
    RecordProperty("dropped_by_kernel", std::to_string(dropped));

    // No allocation per datagram: a thousand times the count, the same peak.
    for (const auto& [name, a, b] : {std::tuple{"pulsetap", small.client.max_rss_kb, large.client.max_rss_kb},
                                     std::tuple{"pulsehub", small.server.max_rss_kb, large.server.max_rss_kb}}) {
        RecordProperty(std::string(name) + "_max_rss_kb_1e3", std::to_string(a));
        RecordProperty(std::string(name) + "_max_rss_kb_1e6", std::to_string(b));
        EXPECT_LE(b, a + a / 20 + 256) << name << ": peak resident memory " << a << " KB for 10^3, " << b
                                       << " KB for 10^6";
    }
}

}  // namespace
