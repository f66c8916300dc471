// The aligner on synthetic measurements whose truth is known: a stream of
// sends, a path that delays each datagram (never reordering), a set of
// datagrams dropped, and the two records the programs would have written
// with their millisecond ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "align.h"

namespace {

struct Synthetic {
    std::vector<std::uint32_t> sent;      // the sender's record
    std::vector<std::uint32_t> received;  // the receiver's record
    std::vector<std::uint64_t> truth;     // per arrival, the send it was (1-based)
    std::uint64_t sends = 0;
};

struct Path {
    double spacing = 2;         // ms between sends
    double spacing_jitter = 0;  // uniform extra 0..this per send
    double delay = 0.3;         // base one-way delay
    double delay_jitter = 0;    // uniform extra 0..this per datagram
    unsigned seed = 1;
};

// Ticks are whole ms taken from a clock that started at a random phase on
// each host; arrivals never overtake one another.
Synthetic synthesize(std::uint64_t sends, const std::set<std::uint64_t>& dropped, const Path& path) {
    std::mt19937 random(path.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    Synthetic s;
    s.sends = sends;
    const double send_phase = unit(random), receive_phase = unit(random);
    double t = 5, previous_arrival = 0;
    std::int64_t previous_send_tick = 0, previous_arrival_tick = -1;
    for (std::uint64_t j = 1; j <= sends; ++j) {
        t += path.spacing + path.spacing_jitter * unit(random);
        const auto send_tick = static_cast<std::int64_t>(std::floor(t + send_phase));
        s.sent.push_back(static_cast<std::uint32_t>(send_tick - previous_send_tick));
        previous_send_tick = send_tick;
        const double arrival = std::max(previous_arrival, t + path.delay + path.delay_jitter * unit(random));
        if (dropped.count(j) != 0) continue;
        previous_arrival = arrival;
        const auto arrival_tick = static_cast<std::int64_t>(std::floor(arrival + receive_phase));
        if (previous_arrival_tick >= 0) s.received.push_back(static_cast<std::uint32_t>(arrival_tick - previous_arrival_tick));
        previous_arrival_tick = arrival_tick;
        s.truth.push_back(j);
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

struct Verdict {
    bool matched = false;          // one match per arrival, sends ascending
    std::uint64_t lost = 0;        // inferred, trailing included
    std::uint64_t misplaced = 0;   // arrivals matched with another send than the true one
    std::uint64_t worst = 0;       // largest distance from the true send
};

Verdict judge(const Synthetic& s, std::int64_t known_loss) {
    Verdict v;
    const std::vector<AlignedArrival> matches = align_all(s.sent, s.received, known_loss);
    if (matches.size() != s.truth.size()) return v;
    v.matched = true;
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const AlignedArrival& m = matches[k];
        if (m.arrival != k + 1 || m.send <= previous || m.lost_before != m.send - previous - 1) v.matched = false;
        v.lost += m.lost_before;
        previous = m.send;
        const std::uint64_t distance = m.send > s.truth[k] ? m.send - s.truth[k] : s.truth[k] - m.send;
        if (distance != 0) ++v.misplaced;
        v.worst = std::max(v.worst, distance);
    }
    v.lost += s.sends - previous;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = synthesize(n, c.dropped, c.path);
        for (const std::int64_t known : {std::int64_t{-1}, static_cast<std::int64_t>(c.dropped.size())}) {
            SCOPED_TRACE(known < 0 ? "loss not known beforehand" : "loss known beforehand");
            const Verdict v = judge(s, known);
            ASSERT_TRUE(v.matched);
            EXPECT_EQ(v.lost, c.dropped.size());
            EXPECT_LE(v.worst, 1u);
            EXPECT_LE(v.misplaced, c.dropped.size() / 20 + 1);
        }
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
    } cases[] = {
        {"1 %, constant spacing", 0.01, {.spacing = 2, .delay_jitter = 0.8}},
        {"10 %, constant spacing", 0.10, {.spacing = 2, .delay_jitter = 0.8}},
        {"1 %, jittered spacing", 0.01, {.spacing = 3, .spacing_jitter = 2, .delay_jitter = 1.5}},
        {"10 %, jittered spacing", 0.10, {.spacing = 3, .spacing_jitter = 2, .delay_jitter = 1.5}},
        {"10 %, 5 ms, wide jitter", 0.10, {.spacing = 5, .delay = 3, .delay_jitter = 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::uint64_t> dropped = random_share(c.share, n, 7);
        const Synthetic s = synthesize(n, dropped, c.path);
        const Verdict v = judge(s, -1);
        ASSERT_TRUE(v.matched);
        EXPECT_EQ(v.lost, dropped.size());
        EXPECT_LE(v.worst, 2u);
        EXPECT_LE(v.misplaced, s.truth.size() / 50) << v.misplaced << " of " << s.truth.size();
    }
}

}  // namespace
