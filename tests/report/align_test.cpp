// The aligner on synthetic measurements whose truth is known: a stream of
// sends, a path that delays each datagram (never reordering), a set of
// datagrams dropped, and the times the two programs would have logged with
// their millisecond ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "align.h"
#include "pair.h"

using namespace pulse::report;

namespace {

struct Synthetic {
    std::vector<std::int64_t> sent;      // send ticks
    std::vector<std::int64_t> received;  // arrival ticks
    std::vector<std::uint64_t> truth;    // per arrival, the send it was (1-based)
    std::vector<double> delay;           // per arrival, its true one-way delay in ms
    std::set<std::uint64_t> dropped;
};

struct Path {
    double spacing = 2;         // ms between sends
    double spacing_jitter = 0;  // uniform extra 0..this per send
    double delay = 0.3;         // base one-way delay
    double delay_jitter = 0;    // uniform extra 0..this per datagram
    // A bottleneck with a FIFO queue when service_ms > 0: each datagram
    // takes service_ms to pass, and one that would wait more than queue_ms
    // is dropped (what a token-bucket filter does to a faster stream).
    double service_ms = 0, queue_ms = 0;
    // A receiver that stalls now and then (a busy machine): with this
    // chance per datagram it takes it up to stall_ms late, and those behind
    // it no earlier.
    double stall_share = 0, stall_ms = 0;
    unsigned seed = 1;
};

// Ticks are whole ms taken from a clock that started at a random phase on
// each host; arrivals never overtake one another.
Synthetic synthesize(std::uint64_t sends, const std::set<std::uint64_t>& dropped, const Path& path) {
    std::mt19937 random(path.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    Synthetic s;
    const double send_phase = unit(random), receive_phase = unit(random);
    double t = 5, previous_arrival = 0, queue_free = 0;
    for (std::uint64_t j = 1; j <= sends; ++j) {
        t += path.spacing + path.spacing_jitter * unit(random);
        s.sent.push_back(static_cast<std::int64_t>(std::floor(t + send_phase)));
        double leaves = t;
        if (path.service_ms > 0) {
            if (queue_free - t > path.queue_ms) {
                s.dropped.insert(j);
                continue;
            }
            leaves = std::max(t, queue_free) + path.service_ms;
            queue_free = leaves;
        }
        double arrival = std::max(previous_arrival, leaves + path.delay + path.delay_jitter * unit(random));
        if (path.stall_share > 0 && unit(random) < path.stall_share) arrival += path.stall_ms * unit(random);
        if (dropped.count(j) != 0) {
            s.dropped.insert(j);
            continue;
        }
        previous_arrival = arrival;
        s.received.push_back(static_cast<std::int64_t>(std::floor(arrival + receive_phase)) + 1000);
        s.truth.push_back(j);
        s.delay.push_back(arrival - t);
    }
    return s;
}

std::set<std::uint64_t> every(std::uint64_t k, std::uint64_t sends) {
    std::set<std::uint64_t> out;
    for (std::uint64_t j = k; j <= sends; j += k) out.insert(j);
    return out;
}

std::set<std::uint64_t> random_share(double share, std::uint64_t sends, unsigned seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution drop(share);
    std::set<std::uint64_t> out;
    for (std::uint64_t j = 1; j <= sends; ++j)
        if (drop(random)) out.insert(j);
    return out;
}

std::set<std::uint64_t> runs(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    std::set<std::uint64_t> out;
    for (const auto& [first, last] : ranges)
        for (std::uint64_t j = first; j <= last; ++j) out.insert(j);
    return out;
}

double p95_minus_p50(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double p) {
        const double rank = p / 100 * static_cast<double>(values.size() - 1);
        const std::size_t below = static_cast<std::size_t>(rank);
        const double fraction = rank - static_cast<double>(below);
        return below + 1 < values.size() ? values[below] + fraction * (values[below + 1] - values[below])
                                         : values[below];
    };
    return at(95) - at(50);
}

struct Verdict {
    bool matched = false;         // every send once, arrivals in order
    std::uint64_t lost = 0;       // inferred, trailing included
    std::uint64_t misplaced = 0;  // arrivals matched with another send than the true one
    std::uint64_t worst = 0;      // largest distance from the true send
    LossTally tally;
    double pdv = 0, true_pdv = 0;  // p95 - p50, ms
};

Verdict judge(const Synthetic& s) {
    Verdict v;
    const std::vector<AlignedSend> aligned = align_all(s.sent, s.received, 1);
    if (aligned.size() != s.sent.size()) return v;
    v.matched = true;
    tally_start(v.tally, 1);
    std::uint64_t k = 0;
    std::vector<double> implied;
    for (std::size_t i = 0; i < aligned.size(); ++i) {
        const AlignedSend& a = aligned[i];
        if (a.send != i + 1) v.matched = false;
        tally_send(v.tally, a);
        if (!a.arrived) {
            ++v.lost;
            continue;
        }
        if (a.arrival != ++k) v.matched = false;
        const std::uint64_t truth = s.truth[k - 1];
        const std::uint64_t distance = a.send > truth ? a.send - truth : truth - a.send;
        v.misplaced += distance != 0;
        v.worst = std::max(v.worst, distance);
        implied.push_back(static_cast<double>(a.arrival_time - a.send_time));
    }
    tally_end(v.tally, 0, true);
    if (k != s.received.size()) v.matched = false;
    const double least = *std::min_element(implied.begin(), implied.end());
    for (double& d : implied) d -= least;
    v.pdv = p95_minus_p50(implied);
    v.true_pdv = p95_minus_p50(s.delay);
    return v;
}

TEST(Align, PlacesEveryLossOfAConstantStream) {
    const std::uint64_t n = 2000;
    const struct {
        std::string name;
        std::set<std::uint64_t> dropped;
        Path path;
    } cases[] = {
        {"single losses", {7, 300, 301 + 40, 999, 1500, 1999}, {}},
        {"bursts", runs({{100, 104}, {700, 749}, {1200, 1201}}), {}},
        {"a long burst", runs({{500, 1400}}), {}},
        {"every 10th", every(10, n), {}},
        {"every 3rd", every(3, n), {}},
        {"every 2nd", every(2, n), {.spacing = 5}},
        {"single losses, 5 ms", {2, 50, 51, 1000, 1777}, {.spacing = 5, .delay = 20}},
        {"a longer gap than the window holds sends", runs({{10, 9000}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = synthesize(c.name.find("longer") != std::string::npos ? 10000 : n, c.dropped, c.path);
        const Verdict v = judge(s);
        ASSERT_TRUE(v.matched);
        EXPECT_EQ(v.lost, c.dropped.size());
        EXPECT_LE(v.worst, 1u);
        EXPECT_LE(v.misplaced, c.dropped.size() / 20 + 1);
        EXPECT_LE(v.pdv, 1.0);
        EXPECT_TRUE(alignment_supported(v.tally));
    }
}

// Random loss on a path whose delay varies by less than the spacing: the
// count is exact and the places nearly so; with the sends' own spacing
// jittered as well.
TEST(Align, RandomLossOnAJitteredPath) {
    const std::uint64_t n = 20000;
    const struct {
        std::string name;
        double share;
        Path path;
        bool stalls = false;  // losses beside a stall may be placed a few off
    } cases[] = {
        {"1 %, constant spacing", 0.01, {.spacing = 2, .delay_jitter = 0.8}},
        {"10 %, constant spacing", 0.10, {.spacing = 2, .delay_jitter = 0.8}},
        {"1 %, jittered spacing", 0.01, {.spacing = 3, .spacing_jitter = 2, .delay_jitter = 1.5}},
        {"10 %, jittered spacing", 0.10, {.spacing = 3, .spacing_jitter = 2, .delay_jitter = 1.5}},
        {"10 %, 5 ms, wide jitter", 0.10, {.spacing = 5, .delay = 3, .delay_jitter = 4}},
        {"1 %, stalls", 0.01, {.spacing = 2, .delay_jitter = 0.5, .stall_share = 0.02, .stall_ms = 15}, true},
        {"10 %, stalls", 0.10, {.spacing = 2, .delay_jitter = 0.5, .stall_share = 0.02, .stall_ms = 15}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = synthesize(n, random_share(c.share, n, 7), c.path);
        const Verdict v = judge(s);
        ASSERT_TRUE(v.matched);
        EXPECT_EQ(v.lost, s.dropped.size());
        EXPECT_LE(v.worst, c.stalls ? 8u : 2u);
        EXPECT_LE(v.misplaced, s.truth.size() / (c.stalls ? 20 : 50)) << v.misplaced << " of " << s.truth.size();
        EXPECT_NEAR(v.pdv, v.true_pdv, 2.0);
        EXPECT_TRUE(alignment_supported(v.tally));
        std::printf("%s: misplaced %llu worst %llu; lost %llu in %llu runs, %llu uncertain (%llu datagrams), least margin %.2f ms; PDV %.2f vs %.2f ms\n",
                    c.name.c_str(), (unsigned long long)v.misplaced, (unsigned long long)v.worst, (unsigned long long)v.lost, (unsigned long long)v.tally.runs_total,
                    (unsigned long long)v.tally.uncertain_runs, (unsigned long long)v.tally.uncertain_lost,
                    v.tally.least_margin, v.pdv, v.true_pdv);
    }
}

// A bottleneck that drops what its queue cannot hold: the arrivals come at
// its pace, whatever the sends did, so the times say little about which
// sends made it. The alignment is then either right about PDV or says it
// cannot tell; it never makes up a PDV beyond what the queue can hold.
TEST(Align, BottleneckQueue) {
    const struct {
        std::string name;
        Path path;
    } cases[] = {
        {"1 Mbit/s, 1031-byte datagrams every 5 ms, 20 ms queue",
         {.spacing = 5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 8.25, .queue_ms = 20}},
        {"the same with jittered sends", {.spacing = 5, .spacing_jitter = 1, .delay = 0.1, .delay_jitter = 0.05,
                                          .service_ms = 8.25, .queue_ms = 20, .seed = 3}},
        {"a slight overload", {.spacing = 5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 5.3, .queue_ms = 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = synthesize(2000, {}, c.path);
        const Verdict v = judge(s);
        ASSERT_TRUE(v.matched);
        EXPECT_EQ(v.lost, s.dropped.size());
        std::printf("%s: lost %llu in %llu runs, %llu uncertain (%llu datagrams), least margin %.2f ms; misplaced %llu; PDV %.2f vs %.2f ms\n",
                    c.name.c_str(), (unsigned long long)v.lost, (unsigned long long)v.tally.runs_total,
                    (unsigned long long)v.tally.uncertain_runs, (unsigned long long)v.tally.uncertain_lost,
                    v.tally.least_margin, (unsigned long long)v.misplaced, v.pdv, v.true_pdv);
        EXPECT_LE(v.pdv, c.path.queue_ms + 2);
        if (alignment_supported(v.tally)) {
            EXPECT_NEAR(v.pdv, v.true_pdv, 2.0);
        }
    }
}

// The records the two programs would have written of a synthetic upload.
Measurement measure_synthetic(const Synthetic& s) {
    const auto made = [](LogKind kind, std::uint64_t datagrams) {
        LogRecord r;
        r.kind = kind;
        r.index = 1;
        r.begin_time = "Mon Dec 14 10:00:00 2026";
        r.delay_line = LogRecord::DelayLine{};
        r.datagrams = datagrams;
        r.bytes = 9 * datagrams;
        r.elapsed_ticks = 1000;
        return r;
    };
    LogRecord sender = made(LogKind::client_upload, s.sent.size());
    LogRecord receiver = made(LogKind::server_upload, s.received.size());
    std::int64_t previous = s.sent.front() - 1;  // the start mark
    for (const std::int64_t t : s.sent) {
        sender.delays.push_back(static_cast<std::uint32_t>(t - previous));
        previous = t;
    }
    for (std::size_t i = 1; i < s.received.size(); ++i)
        receiver.delays.push_back(static_cast<std::uint32_t>(s.received[i] - s.received[i - 1]));
    return measure_pair(sender, "send.txt", receiver, "receive.txt");
}

// Through a drop-tail queue the losses are placed where a full queue drops
// them, and the figures are a range over where they could lie that holds
// the path's own PDV to the records' tick. A queue that fills slowly while
// little is lost once gave 20 to 30 ms against 3 (the times alone let the
// first losses flatten its rise); it gives none.
TEST(Align, RangesThroughABottleneck) {
    const struct {
        std::string name;
        Path path;
        bool none;  // must give no figure
    } cases[] = {
        {"40 % lost", {.spacing = 5, .spacing_jitter = 0.5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 8.25,
                       .queue_ms = 20}, false},
        {"30 % lost", {.spacing = 5, .spacing_jitter = 0.5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 7,
                       .queue_ms = 20, .seed = 2}, false},
        {"10 % lost", {.spacing = 5, .spacing_jitter = 0.5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 5.8,
                       .queue_ms = 20, .seed = 3}, false},
        {"5 % lost, a slow fill", {.spacing = 5, .delay = 0.1, .delay_jitter = 0.05, .service_ms = 5.3,
                                   .queue_ms = 20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = synthesize(1000, {}, c.path);
        const Measurement m = measure_synthetic(s);
        ASSERT_TRUE(m.confidence);
        EXPECT_GT(m.confidence->uncertain_runs, 1u);
        const double truth = p95_minus_p50(s.delay);
        if (c.none) {
            EXPECT_EQ(m.alignment, Alignment::none);
            EXPECT_EQ(m.d_count, 0u);
            EXPECT_FALSE(m.placements);
            continue;
        }
        ASSERT_EQ(m.alignment, Alignment::inferred) << "the path's PDV p95 - p50 " << truth;
        EXPECT_TRUE(m.full_queue);
        ASSERT_TRUE(m.placements);
        EXPECT_EQ(m.placements->leaning.size(), 2u);
        std::vector<VariationFigures> all = m.placements->leaning;
        all.push_back(m.placements->earlier);
        all.push_back(m.placements->later);
        double low = m.pdv_p95 - m.pdv_p50, high = low;
        for (const VariationFigures& f : all) {
            low = std::min(low, f.pdv_p95 - f.pdv_p50);
            high = std::max(high, f.pdv_p95 - f.pdv_p50);
        }
        std::printf("%s: PDV p95 - p50 %.2f to %.2f, best %.2f, the path's %.2f ms\n", c.name.c_str(), low, high,
                    m.pdv_p95 - m.pdv_p50, truth);
        EXPECT_LE(high - low, 3);
        // The records' millisecond ticks on both sides.
        EXPECT_GE(truth, low - 1);
        EXPECT_LE(truth, high + 1);
    }
}

// Records of real downloads through a token bucket, with the capture's
// truth (fixtures/tbf-*.txt): the losses at the start of the stream, while
// the queue filled, once moved the figures 1 to 1.5 ms above the captured
// ones or gave none at all.
struct Captured {
    LogRecord sender, receiver;
    std::set<std::uint64_t> lost;
    double pdv_spread = 0;
};

Captured read_captured(const std::string& name) {
    Captured c;
    const auto made = [](LogKind kind) {
        LogRecord r;
        r.kind = kind;
        r.index = 1;
        r.begin_time = "Mon Dec 14 20:12:10 2026";
        r.delay_line = LogRecord::DelayLine{};
        r.elapsed_ticks = 3000;
        return r;
    };
    c.sender = made(LogKind::client_upload);
    c.receiver = made(LogKind::server_upload);
    std::ifstream in(std::string(PULSE_REPORT_FIXTURES) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::uint64_t value = 0;
        if (key == "sent")
            while (words >> value) c.sender.delays.push_back(static_cast<std::uint32_t>(value));
        else if (key == "received")
            while (words >> value) c.receiver.delays.push_back(static_cast<std::uint32_t>(value));
        else if (key == "lost")
            while (words >> value) c.lost.insert(value);
        else if (key == "captured_pdv_p95_minus_p50")
            words >> c.pdv_spread;
    }
    c.sender.datagrams = c.sender.delays.size();
    c.receiver.datagrams = c.receiver.delays.size() + 1;
    c.sender.bytes = 1003 * *c.sender.datagrams;
    c.receiver.bytes = 1003 * *c.receiver.datagrams;
    return c;
}

TEST(Align, CapturedBottlenecks) {
    for (const char* name : {"tbf-1400kbit.txt", "tbf-1mbit.txt"}) {
        SCOPED_TRACE(name);
        const Captured c = read_captured(name);
        ASSERT_EQ(c.sender.datagrams, 600u);
        ASSERT_EQ(*c.sender.datagrams - *c.receiver.datagrams, c.lost.size());
        const Measurement m = measure_pair(c.sender, "send.txt", c.receiver, "receive.txt");
        ASSERT_EQ(m.alignment, Alignment::inferred);
        EXPECT_TRUE(m.full_queue);
        ASSERT_TRUE(m.placements);
        double low = m.pdv_p95 - m.pdv_p50, high = low;
        for (const VariationFigures& f : {m.placements->earlier, m.placements->later}) {
            low = std::min(low, f.pdv_p95 - f.pdv_p50);
            high = std::max(high, f.pdv_p95 - f.pdv_p50);
        }
        // Within the records' tick of the capture, and no wider than 3 ticks.
        EXPECT_GE(c.pdv_spread, low - 1) << "range " << low << " to " << high;
        EXPECT_LE(c.pdv_spread, high + 1) << "range " << low << " to " << high;
        EXPECT_LE(high - low, 3);
        // The losses listed hold the captured count; most lie where the
        // capture saw them or one place over.
        ASSERT_TRUE(m.loss_runs);
        std::uint64_t listed = 0, near = 0;
        for (const auto& [first, last] : *m.loss_runs)
            for (std::uint64_t j = first; j <= last; ++j) {
                ++listed;
                near += c.lost.count(j) + c.lost.count(j - 1) + c.lost.count(j + 1) > 0 ? 1 : 0;
            }
        EXPECT_EQ(listed, c.lost.size());
        std::printf("%s: PDV p95 - p50 %.2f to %.2f, captured %.3f; %llu of %zu losses within one place\n", name,
                    low, high, c.pdv_spread, static_cast<unsigned long long>(near), c.lost.size());
    }
}

}  // namespace
