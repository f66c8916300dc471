// The clock skew: the lower envelope on a hand-made set of points, and
// records and traces made from a known path (a delay floor plus queueing)
// timed by a receiver clock that runs at a known rate against the
// sender's. The skew must come back to within a few ppm, and PDV with it
// taken out to within the records' resolution of the path's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "report.h"
#include "support.h"

using namespace pulse::report;

namespace {

TEST(Envelope, TheLineUnderEveryPointAtTheMeanSendTime) {
    // Lower hull (0,3) (10000,2) (40000,5): (20000,7) lies above it,
    // (30000,4) on it, and the mean send time (23333) falls on the edge
    // from 10000 to 40000: 3 ticks over 30000, 100 ppm.
    Envelope e;
    for (const auto& [t, d] : {std::pair<std::int64_t, std::int64_t>{0, 3}, {10000, 2}, {20000, 7}, {30000, 4},
                               {40000, 6}, {40000, 5}})
        envelope_add(e, t, d);
    ASSERT_EQ(e.hull.size(), 3u);
    EXPECT_EQ(e.hull[2].d, 5);  // of two points sent at once, the lower
    const ClockSkew skew = fit_skew(e, 1);
    EXPECT_EQ(skew.state, ClockSkew::State::taken_out);
    ASSERT_TRUE(skew.ppm);
    EXPECT_NEAR(*skew.ppm, 100, 1e-9);
    EXPECT_NEAR(skew.slope, 1e-4, 1e-15);
    EXPECT_EQ(skew.span_ticks, 40000);
    EXPECT_EQ(skew.bend_ticks, 0);  // too few points to weigh stretches
}

TEST(Envelope, TooShortTooSteepOrBentIsNotTakenOut) {
    Envelope short_run;
    for (std::int64_t t = 0; t < 5000; t += 10) envelope_add(short_run, t, t / 1000);
    const ClockSkew too_short = fit_skew(short_run, 1);
    EXPECT_EQ(too_short.state, ClockSkew::State::too_short);
    EXPECT_FALSE(too_short.ppm);
    EXPECT_EQ(too_short.slope, 0);

    Envelope steep;  // 2 ticks in 1000: 2000 ppm
    for (std::int64_t t = 0; t < 100000; t += 10) envelope_add(steep, t, t / 500);
    const ClockSkew too_large = fit_skew(steep, 1);
    EXPECT_EQ(too_large.state, ClockSkew::State::too_large);
    ASSERT_TRUE(too_large.ppm);
    EXPECT_NEAR(*too_large.ppm, 2000, 1);
    EXPECT_EQ(too_large.slope, 0);

    // A floor that falls 25 ms and rises again: no clock does that.
    Envelope bent;
    for (std::int64_t t = 0; t <= 100000; t += 10) envelope_add(bent, t, std::abs(t - 50000) / 2000);
    const ClockSkew not_a_line = fit_skew(bent, 1);
    EXPECT_EQ(not_a_line.state, ClockSkew::State::not_a_line);
    EXPECT_FALSE(not_a_line.ppm);
    EXPECT_GT(not_a_line.bend_ticks, 20);

    Envelope none;
    envelope_add(none, 0, 0);
    EXPECT_EQ(fit_skew(none, 1).state, ClockSkew::State::too_short);
}

TEST(Envelope, MemoryFollowsTheHullNotThePoints) {
    // A convex curve puts every point on the hull: it is thinned, and
    // still found to be no line.
    Envelope e;
    const std::int64_t n = 3 * static_cast<std::int64_t>(Envelope::hull_limit);
    for (std::int64_t k = 0; k < n; ++k) envelope_add(e, k * 1'000'000, (k - n / 2) * (k - n / 2));
    EXPECT_LE(e.hull.size(), Envelope::hull_limit);
    EXPECT_TRUE(e.thinned);
    EXPECT_EQ(fit_skew(e, 1).state, ClockSkew::State::not_a_line);
}

// A run given at once must leave the envelope exactly as its points one by
// one do: the hull, the stretches' lows, the count and the mean send time.
// The cases cover the shortcut (points above a segment skipped) and every
// way out of it: equal send times, a drifting delay, spans whose products
// pass a double's integers, and a hull at its limit.
TEST(Envelope, ARunLeavesWhatItsPointsOneByOneLeave) {
    struct Case {
        const char* name;
        std::int64_t step_max;    // send spacing drawn from [0, step_max]
        std::int64_t delay_step;  // the delay walks by up to this each point
        std::int64_t drift;       // and moves by this each point
        std::int64_t scale;       // times and delays multiplied by this
        std::size_t points;
    };
    const Case cases[] = {
        {"flat, a tick of noise", 3, 1, 0, 1, 20000},
        {"wandering, drifting down", 2, 2, -1, 1, 20000},
        {"wandering, drifting up", 2, 3, 2, 1, 20000},
        {"many sent at once", 1, 5, 0, 1, 20000},
        {"spans past exact products", 3, 40, 0, std::int64_t(1) << 22, 20000},
        {"a convex curve at the hull's limit", 0, 0, 0, 1, 3 * Envelope::hull_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(7);
        std::vector<std::int64_t> t(c.points), d(c.points);
        std::int64_t time = 5, delay = 1000;
        for (std::size_t i = 0; i < c.points; ++i) {
            if (c.step_max == 0 && c.delay_step == 0) {  // every point on the hull
                const auto k = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(c.points / 2);
                t[i] = static_cast<std::int64_t>(i);
                d[i] = k * k;
                continue;
            }
            time += static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.step_max + 1));
            delay += c.drift + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(2 * c.delay_step + 1)) -
                     c.delay_step;
            t[i] = time * c.scale;
            d[i] = delay * c.scale;
        }
        Envelope one_by_one, in_runs;
        for (std::size_t i = 0; i < c.points; ++i) envelope_add(one_by_one, t[i], d[i]);
        // Runs of uneven lengths, some longer than a batch.
        for (std::size_t at = 0, length = 1; at < c.points; length = length * 7 % 9001 + 1) {
            const std::size_t n = std::min(length, c.points - at);
            envelope_add_run(in_runs, t.data() + at, d.data() + at, n);
            at += n;
        }
        ASSERT_EQ(in_runs.hull.size(), one_by_one.hull.size());
        for (std::size_t i = 0; i < one_by_one.hull.size(); ++i) {
            ASSERT_EQ(in_runs.hull[i].t, one_by_one.hull[i].t) << i;
            ASSERT_EQ(in_runs.hull[i].d, one_by_one.hull[i].d) << i;
        }
        ASSERT_EQ(in_runs.lows.size(), one_by_one.lows.size());
        for (std::size_t i = 0; i < one_by_one.lows.size(); ++i) {
            EXPECT_EQ(in_runs.lows[i].t, one_by_one.lows[i].t) << i;
            EXPECT_EQ(in_runs.lows[i].d, one_by_one.lows[i].d) << i;
        }
        EXPECT_EQ(in_runs.count, one_by_one.count);
        EXPECT_EQ(in_runs.sum_t, one_by_one.sum_t);
        EXPECT_EQ(in_runs.per_low, one_by_one.per_low);
        EXPECT_EQ(in_runs.in_low, one_by_one.in_low);
        EXPECT_EQ(in_runs.thinned, one_by_one.thinned);
    }
}

// ---------------------------------------------------------------------------
// A known path

struct Path {
    const char* name;
    double skew_ppm;          // how much faster the receiver's clock runs
    bool traced;              // microsecond traces, else millisecond records
    double loss = 0;          // share of datagrams dropped at random
    double spacing_ms = 1;    // between sends
    std::uint64_t count = 0;  // datagrams sent
};

struct Made {
    LogRecord sender, receiver;             // ms records
    std::string sender_trace, receiver_trace;  // us traces
    double truth_pdv = 0;  // p95 - p50 of the path's own delays, in the records' ticks
};

constexpr std::int64_t trace_offset = 1'800'000'000'000'000'000;  // realtime minus trace clock

std::string trace_header(const char* program, const char* side) {
    return std::string("pulsetrace 1 program=") + program + " mode=upload side=" + side +
           " clock=CLOCK_MONOTONIC arrival=kernel-realtime local=10.0.0.2:0 begin=2026-12-13T20:37:16.703508678Z "
           "begin_clock_ns=1000000 realtime_minus_clock_ns=" + std::to_string(trace_offset) + "\n";
}

LogRecord summary_record(LogKind kind, std::uint64_t datagrams) {
    LogRecord r;
    r.kind = kind;
    r.index = 1;
    r.begin_time = "Mon Dec 14 10:00:00 2026";
    r.delay_line = LogRecord::DelayLine{};
    r.datagrams = datagrams;
    r.bytes = 9 * datagrams;
    r.elapsed_ticks = 1000;
    return r;
}

// An upload over a path of a 20.4 ms floor and a FIFO queue that is empty
// for half the datagrams and holds up to about 8 ms otherwise; sends a
// little late now and then, as sleeps are. Each side reads its own clock:
// the sender's is the reference, the receiver's runs skew_ppm faster and
// started 3.7 s apart.
Made make(const Path& p) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(0, 1);
    std::exponential_distribution<double> queue(1 / 2.0);
    const double rate = 1 + p.skew_ppm * 1e-6;
    const double ticks_per_ms = p.traced ? 1000 : 1;
    std::vector<double> sends, arrivals, delays;
    double previous_arrival = 0;
    for (std::uint64_t i = 0; i < p.count; ++i) {
        const double sent = 5 + static_cast<double>(i) * p.spacing_ms + unit(random) * 0.2;
        const double held = unit(random) < 0.5 ? 0 : std::min(queue(random), 8.0);
        const double arrived = std::max(sent + 20.4 + held, previous_arrival + 0.001);
        sends.push_back(sent);
        if (unit(random) < p.loss) continue;
        previous_arrival = arrived;
        arrivals.push_back((arrived + 3700) * rate);
        delays.push_back((arrived - sent) * ticks_per_ms);
    }
    Made made;
    made.truth_pdv = percentile(delays, 95) - percentile(delays, 50);
    if (p.traced) {
        made.sender_trace = trace_header("pulsetap", "send");
        for (std::size_t i = 0; i < sends.size(); ++i)
            made.sender_trace += "s P " + std::to_string(i + 1) + " 9 " + std::to_string(std::llround(sends[i] * 1e6)) + "\n";
        made.sender_trace += "s E 1 10 " + std::to_string(std::llround(sends.back() * 1e6) + 10'000'000) + "\nend realtime_minus_clock_ns=" + std::to_string(trace_offset) + "\n";
        made.receiver_trace = trace_header("pulsehub", "receive");
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            const std::int64_t at = std::llround(arrivals[i] * 1e6);
            made.receiver_trace += "r P " + std::to_string(i + 1) + " 9 " + std::to_string(at + 5000) + " " +
                                   std::to_string(at + trace_offset) + " 10.0.0.2:40000\n";
        }
        made.receiver_trace += "r E 1 10 " + std::to_string(std::llround(arrivals.back() * 1e6) + 10'000'000) +
                               " - 10.0.0.2:40000\nend realtime_minus_clock_ns=" + std::to_string(trace_offset) + "\n";
        return made;
    }
    made.sender = summary_record(LogKind::client_upload, sends.size());
    made.receiver = summary_record(LogKind::server_upload, arrivals.size());
    const auto tick = [](double ms) { return static_cast<std::int64_t>(std::floor(ms)); };
    std::int64_t previous = tick(sends[0]) - 1;  // the start mark
    for (const double s : sends) {
        made.sender.delays.push_back(static_cast<std::uint32_t>(tick(s) - previous));
        previous = tick(s);
    }
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        made.receiver.delays.push_back(static_cast<std::uint32_t>(tick(arrivals[i]) - tick(arrivals[i - 1])));
    made.sender.delay_count = made.sender.delays.size();
    made.receiver.delay_count = made.receiver.delays.size();
    return made;
}

Measurement measure(const Made& made, bool traced) {
    if (!traced) return measure_pair(made.sender, "send.txt", made.receiver, "receive.txt");
    support::TempDir dir;
    support::write_file(dir.file("s.trace"), made.sender_trace);
    support::write_file(dir.file("r.trace"), made.receiver_trace);
    const std::unique_ptr<TraceFile> a = std::make_unique<TraceFile>(), b = std::make_unique<TraceFile>();
    Measurement m;
    std::string error;
    EXPECT_TRUE(open_trace_file(dir.file("s.trace"), *a) && open_trace_file(dir.file("r.trace"), *b) &&
                measure_traces(*a, *b, false, m, error))
        << a->error << b->error << error;
    close_trace_file(*a);
    close_trace_file(*b);
    return m;
}

TEST(ClockSkew, IsRecoveredAndTakenOutOfAKnownPath) {
    const Path paths[] = {
        {"ms, 0 ppm", 0, false, 0, 1, 1'000'000},
        {"ms, +10 ppm", 10, false, 0, 1, 1'000'000},
        {"ms, -10 ppm", -10, false, 0, 1, 1'000'000},
        {"ms, +50 ppm", 50, false, 0, 1, 1'000'000},
        {"ms, -50 ppm", -50, false, 0, 1, 1'000'000},
        {"ms, +200 ppm", 200, false, 0, 1, 1'000'000},
        {"ms, -200 ppm", -200, false, 0, 1, 1'000'000},
        {"ms, +50 ppm, 1 % lost", 50, false, 0.01, 20, 100'000},
        {"us, 0 ppm", 0, true, 0, 1, 40'000},
        {"us, +10 ppm", 10, true, 0, 1, 40'000},
        {"us, -10 ppm", -10, true, 0, 1, 40'000},
        {"us, +50 ppm", 50, true, 0, 1, 40'000},
        {"us, -50 ppm", -50, true, 0, 1, 40'000},
        {"us, +200 ppm", 200, true, 0, 1, 40'000},
        {"us, -200 ppm", -200, true, 0, 1, 40'000},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        const Made made = make(p);
        const Measurement m = measure(made, p.traced);
        ASSERT_EQ(m.alignment, p.loss > 0 ? Alignment::inferred : Alignment::exact);
        ASSERT_TRUE(m.skew);
        EXPECT_EQ(m.skew->state, ClockSkew::State::taken_out);
        ASSERT_TRUE(m.skew->ppm);
        EXPECT_NEAR(*m.skew->ppm, p.skew_ppm, p.traced ? 0.5 : 3);
        // One tick of each side's clock.
        const double tolerance = p.traced ? 2 : 1;
        EXPECT_NEAR(m.pdv_p95 - m.pdv_p50, made.truth_pdv, tolerance);
        // Where the drift over the run is well beyond that, PDV as read
        // (the drift left in) misses the path's own by more.
        const double as_read = m.pdv_as_read ? m.pdv_as_read->p95 - m.pdv_as_read->p50 : m.pdv_p95 - m.pdv_p50;
        const double drift = std::fabs(p.skew_ppm) * 1e-6 * p.spacing_ms * static_cast<double>(p.count) *
                             (p.traced ? 1000 : 1);
        // The figures of docs/alignment.md.
        std::printf("| %s | %.2f | %.3f | %.3f | %.3f |\n", p.name, *m.skew->ppm, m.pdv_p95 - m.pdv_p50, made.truth_pdv,
                    as_read);
        if (drift > 20 * tolerance) {
            EXPECT_GT(std::fabs(as_read - made.truth_pdv), tolerance);
        }
    }
}

TEST(ClockSkew, BeyondWhatClocksDoOrTooShortTheFiguresStayAsRead) {
    const struct {
        Path path;
        ClockSkew::State state;
    } cases[] = {
        {{"ms, +2000 ppm", 2000, false, 0, 1, 200'000}, ClockSkew::State::too_large},
        {{"ms, +50 ppm over 5 s", 50, false, 0, 1, 5'000}, ClockSkew::State::too_short},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.name);
        const Made made = make(c.path);
        const Measurement m = measure(made, false);
        ASSERT_TRUE(m.skew);
        EXPECT_EQ(m.skew->state, c.state);
        EXPECT_FALSE(m.pdv_as_read);  // nothing was taken out
        if (c.state == ClockSkew::State::too_large) {
            ASSERT_TRUE(m.skew->ppm);
            EXPECT_NEAR(*m.skew->ppm, 2000, 3);
            // 400 ms of drift left in.
            EXPECT_GT(m.pdv_p95 - m.pdv_p50, 100);
        }
    }
}

}  // namespace
