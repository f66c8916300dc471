// The figures on small sequences whose answers were worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>

#include "report.h"
#include "support.h"

using namespace pulse::report;

namespace {

LogRecord record(LogKind kind, std::vector<std::uint32_t> delays,
                 std::optional<std::uint64_t> datagrams, std::uint64_t bytes = 0,
                 std::uint64_t elapsed = 100) {
    LogRecord r;
    r.kind = kind;
    r.index = 1;
    r.begin_time = "Sun Dec 13 15:40:53 2026";
    r.delay_line = LogRecord::DelayLine{};
    r.delay_count = delays.size();
    r.delays = std::move(delays);
    if (datagrams) {
        r.elapsed_ticks = elapsed;
        r.datagrams = *datagrams;
        r.bytes = bytes;
    }
    return r;
}

TEST(Percentiles, InterpolateBetweenTheNearestRanks) {
    const struct {
        std::vector<double> values;
        double p, expected;
    } cases[] = {
        {{4, 1, 3, 2}, 50, 2.5}, {{4, 1, 3, 2}, 0, 1},       {{4, 1, 3, 2}, 100, 4},
        {{7}, 99, 7},            {{2, 2, 2, 2, 5}, 95, 4.4}, {{0, 0, 2}, 99, 1.96},
        {{-2, -1, 0, 0}, 50, -0.5},
    };
    for (const auto& c : cases) {
        std::vector<double> values = c.values;
        EXPECT_DOUBLE_EQ(percentile(values, c.p), c.expected) << c.p;
    }
    std::vector<double> spacing = {5, 2, 2, 2, 2};
    const Summary s = summarize(spacing);
    EXPECT_EQ(s.count, 5u);
    EXPECT_DOUBLE_EQ(s.min, 2);
    EXPECT_DOUBLE_EQ(s.mean, 2.6);
    EXPECT_DOUBLE_EQ(s.median, 2);
    EXPECT_DOUBLE_EQ(s.p95, 4.4);
    EXPECT_DOUBLE_EQ(s.p99, 4.88);
    EXPECT_DOUBLE_EQ(s.max, 5);
    EXPECT_DOUBLE_EQ(s.stddev, 1.2);
}

struct Expected {
    Alignment alignment;
    bool loss_known, more_received;
    std::uint64_t lost, extra;
    std::optional<double> loss_percent;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // when the alignment places the loss
    std::vector<double> d;
    double jitter, mean_abs_d, ipdv50, ipdv95, ipdv99, pdv50, pdv95, pdv99;
};

struct Case {
    const char* name;
    LogRecord sender, receiver;
    Expected x;
};

TEST(Measurement, LossAlignmentAndDelayVariationOfSmallSequences) {
    const LogKind send = LogKind::server_download;
    const LogKind receive = LogKind::client_download;
    const Case cases[] = {
        // All five arrived: arrival spacing k meets send spacing k+1.
        // D = 2-2, 3-2, 1-2, 2-2; J after 0,1,-1,0 is 0.12109375 * 15/16.
        {"no loss", record(send, {5, 2, 2, 2, 2}, 5, 40), record(receive, {2, 3, 1, 2}, 5, 40),
         {Alignment::exact, true, false, 0, 0, 0.0, {}, {0, 1, -1, 0},
          0.113525390625, 0.5, 0, 0.85, 0.97, 0, 0.8, 0.96}},
        // One of five lost: sends at 0 2 4 6 8 ms (the first value runs from
        // the start mark), arrivals at 0 2 6 8, so the third send was lost
        // and every D is 0.
        {"one lost", record(send, {5, 2, 2, 2, 2}, 5, 40), record(receive, {2, 4, 2}, 4, 32),
         {Alignment::inferred, true, false, 1, 0, 20.0, {{3, 3}}, {0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A burst of two and two lost after the last arrival: sends every
        // 3 ms, arrivals of sends 1 2 5 6 (the second a ms late), so D = 1,
        // -1, 0.
        {"a burst and a trailing loss", record(send, {4, 3, 3, 3, 3, 3, 3, 3}, 8, 64),
         record(receive, {4, 8, 3}, 4, 32),
         {Alignment::inferred, true, false, 4, 0, 50.0, {{3, 4}, {7, 8}}, {1, -1, 0},
          465.0 / 4096, 2.0 / 3, 0, 0.9, 0.98, 0, 0.85, 0.97}},
        // Two more arrived than were sent: no loss figure, and no alignment
        // either, since the arrivals are no subsequence of the sends.
        {"more received than sent", record(send, {3, 3, 3}, 3, 18),
         record(receive, {3, 1, 2, 3}, 5, 30),
         {Alignment::none, true, true, 0, 2, std::nullopt, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Sends after the receiver's last arrival are not known to be lost.
        {"receiver unfinished", record(send, {2, 2, 2, 2}, 4, 16),
         record(receive, {2, 2}, std::nullopt),
         {Alignment::inferred, false, false, 0, 0, std::nullopt, {}, {0, 0},
          0, 0, 0, 0, 0, 0, 0, 0}},
        {"one datagram arrived", record(send, {2, 2}, 2, 8), record(receive, {}, 1, 4),
         {Alignment::none, true, false, 1, 0, 50.0, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nothing sent", record(send, {}, 0, 0), record(receive, {}, 0, 0),
         {Alignment::none, true, false, 0, 0, std::nullopt, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measurement m = measure_pair(c.sender, "send.txt", c.receiver, "receive.txt");
        const Expected& x = c.x;
        EXPECT_EQ(m.alignment, x.alignment);
        EXPECT_EQ(m.loss.has_value(), x.loss_known);
        EXPECT_EQ(surplus(m) != nullptr, x.more_received);
        EXPECT_EQ(counted_loss(m) != nullptr ? counted_loss(m)->count : 0, x.lost);
        EXPECT_EQ(surplus(m) != nullptr ? surplus(m)->extra : 0, x.extra);
        const std::optional<double> percent = counted_loss(m) != nullptr ? counted_loss(m)->percent : std::nullopt;
        EXPECT_EQ(percent.has_value(), x.loss_percent.has_value());
        if (x.loss_percent && percent) {
            EXPECT_DOUBLE_EQ(*percent, *x.loss_percent);
        }
        EXPECT_EQ(m.loss_runs.has_value(), x.alignment != Alignment::none);
        EXPECT_EQ(m.loss_runs.value_or(LossRuns{}), x.runs);
        // D itself is not kept (a record can hold a billion); its count and
        // range are.
        EXPECT_EQ(m.d_count, x.d.size());
        if (!x.d.empty()) {
            EXPECT_DOUBLE_EQ(m.d_summary.min, *std::min_element(x.d.begin(), x.d.end()));
            EXPECT_DOUBLE_EQ(m.d_summary.max, *std::max_element(x.d.begin(), x.d.end()));
        }
        EXPECT_DOUBLE_EQ(m.jitter, x.jitter);
        EXPECT_DOUBLE_EQ(m.mean_abs_d, x.mean_abs_d);
        EXPECT_DOUBLE_EQ(m.ipdv_p50, x.ipdv50);
        EXPECT_DOUBLE_EQ(m.ipdv_p95, x.ipdv95);
        EXPECT_DOUBLE_EQ(m.ipdv_p99, x.ipdv99);
        EXPECT_DOUBLE_EQ(m.pdv_p50, x.pdv50);
        EXPECT_DOUBLE_EQ(m.pdv_p95, x.pdv95);
        EXPECT_DOUBLE_EQ(m.pdv_p99, x.pdv99);
        // An alignment inferred from the times says so.
        bool says_inferred = false;
        for (const Note& note : m.notes)
            says_inferred = says_inferred || note_text(note).find("inferred from the times") != std::string::npos;
        EXPECT_EQ(says_inferred, x.alignment == Alignment::inferred);
    }
}

// Counting gives the same order statistics as sorting, also for values far
// outside the counted window (kept apart) and for negative values.
TEST(Percentiles, CountedValuesGiveWhatSortingGives) {
    std::mt19937 random(11);
    for (const std::int64_t spread : {3, 1000, 10000000}) {
        SCOPED_TRACE(spread);
        Histogram h;
        std::vector<double> values;
        for (int i = 0; i < 20000; ++i) {
            std::int64_t v = static_cast<std::int64_t>(random() % 7) - 3;
            if (i % 97 == 0) v = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(spread)) - spread / 2;
            if (i == 5000) v = -4000000000LL;
            add(h, v);
            values.push_back(static_cast<double>(v));
        }
        const Summary counted = summarize(h), sorted = summarize(values);
        EXPECT_EQ(counted.count, sorted.count);
        EXPECT_DOUBLE_EQ(counted.min, sorted.min);
        EXPECT_DOUBLE_EQ(counted.max, sorted.max);
        EXPECT_NEAR(counted.mean, sorted.mean, 1e-6);
        EXPECT_NEAR(counted.stddev, sorted.stddev, 1e-6 * sorted.stddev);
        EXPECT_DOUBLE_EQ(counted.median, sorted.median);
        EXPECT_DOUBLE_EQ(counted.p95, sorted.p95);
        EXPECT_DOUBLE_EQ(counted.p99, sorted.p99);
        EXPECT_LE(h.dense.size(), Histogram::dense_limit);
    }
}

// The report reads the two records from their files side by side, a batch
// at a time: across many batches it must give what the same records give
// from memory.
TEST(Measurement, FilesReadSideBySideGiveWhatMemoryGives) {
    std::mt19937 random(5);
    std::vector<std::uint32_t> sent, received;
    std::string send_text = "Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay Times: ";
    std::string receive_text = "Uploading:\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay times: ";
    const int count = 30011;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t s = 2 + (random() % 50 == 0 ? 15 : 0);
        sent.push_back(s);
        send_text += std::to_string(s) + " ";
        if (i == 0) continue;
        const std::uint32_t r = s + (random() % 3) - 1 + (i % 4001 == 0 ? 300 : 0);
        received.push_back(r);
        receive_text += std::to_string(r) + " ";
    }
    const std::string n = std::to_string(count);
    send_text += "\r\nElapsed Time: 70000 ms\r\nDatagrams Sent: " + n + "\r\nBytes Sent: " + n + "0\r\n";
    receive_text += "\r\nElapsed Time: 70100 ms \r\nDatagrams received: " + n + " \r\nBytes Received: " + n + "0 \r\n";
    support::TempDir dir;
    support::write_file(dir.file("send.txt"), send_text);
    support::write_file(dir.file("receive.txt"), receive_text);

    const std::unique_ptr<LogFile> a = std::make_unique<LogFile>(), b = std::make_unique<LogFile>();
    ASSERT_TRUE(open_log(dir.file("receive.txt"), *a));
    ASSERT_TRUE(open_log(dir.file("send.txt"), *b));
    PairRequest request;
    std::vector<Measurement> out;
    std::string error;
    ASSERT_TRUE(report_logs(*a, *b, request, out, error)) << error;
    close_log(*a);
    close_log(*b);
    ASSERT_EQ(out.size(), 1u);
    const Measurement& f = out[0];

    LogRecord s, r;
    s.kind = LogKind::client_upload;
    r.kind = LogKind::server_upload;
    s.bytes = r.bytes = s.elapsed_ticks = r.elapsed_ticks = std::uint64_t{0};
    s.datagrams = r.datagrams = count;
    s.delays = sent;
    r.delays = received;
    const Measurement m = measure_pair(s, "send.txt", r, "receive.txt");
    EXPECT_EQ(f.alignment, Alignment::exact);
    EXPECT_EQ(f.d_count, received.size());
    EXPECT_EQ(f.d_count, m.d_count);
    EXPECT_DOUBLE_EQ(f.jitter, m.jitter);
    EXPECT_DOUBLE_EQ(f.mean_abs_d, m.mean_abs_d);
    for (const auto& [x, y] : {std::pair{f.pdv_p50, m.pdv_p50}, {f.pdv_p95, m.pdv_p95}, {f.pdv_p99, m.pdv_p99},
                               {f.ipdv_p95, m.ipdv_p95}, {f.sent.spacing.p99, m.sent.spacing.p99},
                               {f.received.spacing.mean, m.received.spacing.mean}})
        EXPECT_DOUBLE_EQ(x, y);
    // And the D of the exact pairing, worked out here: arrival spacing k
    // against send spacing k+1.
    std::vector<double> d;
    for (std::size_t k = 0; k < received.size(); ++k)
        d.push_back(static_cast<double>(received[k]) - static_cast<double>(sent[k + 1]));
    EXPECT_DOUBLE_EQ(f.ipdv_p99, percentile(d, 99));
    EXPECT_EQ(f.sender.delay_count, sent.size());
}

TEST(Measurement, RatesAndPayloadSizeOfEachSide) {
    const Measurement m =
        measure_pair(record(LogKind::client_upload, {2, 2, 2, 2, 3}, 5, 40, 11), "up.txt",
                     record(LogKind::server_upload, {2, 2, 2, 3}, 5, 40, 0), "serverup.txt");
    EXPECT_EQ(m.direction, Direction::upload);
    ASSERT_TRUE(m.sent.rate);
    EXPECT_DOUBLE_EQ(m.sent.rate->datagrams_per_s, 5 / 0.011);
    EXPECT_DOUBLE_EQ(m.sent.rate->bits_per_s, 320 / 0.011);
    EXPECT_EQ(m.sent.payload_size, 8.0);
    // The IP rate counts 28 bytes of header per datagram besides the payload.
    EXPECT_DOUBLE_EQ(m.sent.rate->ip_bits_per_s, (40 + 5 * 28) * 8 / 0.011);
    EXPECT_FALSE(m.received.rate);  // no time passed: no rate rather than infinity
    EXPECT_TRUE(m.received.payload_size);
    EXPECT_EQ(m.sent.spacing.count, 5u);
    EXPECT_DOUBLE_EQ(m.sent.spacing.mean, 2.2);
    // The stream itself: the sends after the first over their 9 ms (too
    // few ticks); the arrivals after the first over their 9 ms.
    EXPECT_FALSE(m.sent.stream_rate);
    EXPECT_EQ(m.sent.stream_rate_reason,
              "from the first datagram to the last 9 ms: too short to time to within 10 % with a clock of whole "
              "milliseconds");
}

// A span read from a clock of whole ticks is off by less than one tick: a
// rate is given from 10 ticks on (within 10 %), and below that not at all,
// with the reason, not as a measurement.
TEST(Measurement, ARateNeedsTenTicksOfTime) {
    for (const auto& [elapsed, given] : {std::pair{0u, false}, {1u, false}, {9u, false}, {10u, true}, {4000u, true}}) {
        SCOPED_TRACE(elapsed);
        std::vector<std::uint32_t> arrivals(4, elapsed / 4);
        arrivals[0] += elapsed % 4;
        const Measurement m = measure_pair(record(LogKind::client_upload, {1, 1, 1, 1, 1}, 5, 40, elapsed), "up.txt",
                                           record(LogKind::server_upload, arrivals, 5, 40, elapsed), "serverup.txt");
        EXPECT_EQ(m.sent.rate.has_value(), given);
        EXPECT_EQ(m.received.rate.has_value(), given);
        EXPECT_EQ(m.received.stream_rate.has_value(), given);
        if (given) {
            EXPECT_EQ(m.sent.rate->source, RateSource::record);
            EXPECT_DOUBLE_EQ(m.sent.rate->datagrams_per_s, 5000.0 / elapsed);
            EXPECT_DOUBLE_EQ(m.received.stream_rate->bits_per_s, 4 * 8 * 8 * 1000.0 / elapsed);
            EXPECT_EQ(m.sent.rate_reason, "");
        } else {
            EXPECT_EQ(m.sent.rate_reason, "elapsed " + std::to_string(elapsed) +
                                              " ms: too short to time to within 10 % with a clock of whole "
                                              "milliseconds");
        }
    }
}

}  // namespace

// Values spread too widely to count one by one are counted in buckets of
// bounded number: before a reading again the percentiles keep within the
// bound they state, and the readings again (as few as the spread needs)
// make them what sorting gives, in the same memory.
TEST(Percentiles, WidelySpreadValuesAreExactAfterReadingAgain) {
    struct Case {
        const char* name;
        std::int64_t (*next)(std::mt19937_64&, std::int64_t previous, int i);
        int readings_at_most;
    };
    const Case cases[] = {
        // The implied delay of clocks that drift: a walk down by a tick a step.
        {"walk", [](std::mt19937_64& r, std::int64_t p, int) { return p + static_cast<std::int64_t>(r() % 5) - 3; },
         1},
        // Both signs, 41 bits wide: more than one reading narrows it.
        {"wide", [](std::mt19937_64& r, std::int64_t, int) {
             return static_cast<std::int64_t>(r() % (std::uint64_t(1) << 41)) - (std::int64_t(1) << 40);
         }, 3},
        // Most values one and the same, among far ones: the percentiles
        // fall on the tie.
        {"ties", [](std::mt19937_64& r, std::int64_t, int i) {
             return i % 10 < 7 ? std::int64_t(123456789) : static_cast<std::int64_t>(r() % 1000000000);
         }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(26);
        std::vector<std::int64_t> values;
        std::int64_t v = 0;
        for (int i = 0; i < 300000; ++i) values.push_back(v = c.next(random, v, i));
        Histogram h;
        for (const std::int64_t x : values) add(h, x);
        std::vector<double> sorted(values.begin(), values.end());
        const Summary exact = summarize(sorted);
        ASSERT_TRUE(h.coarse);
        EXPECT_TRUE(h.dense.empty());
        EXPECT_TRUE(h.sparse.empty());
        EXPECT_EQ(h.buckets.size(), Histogram::coarse_size);

        const Summary first = summarize(h);
        EXPECT_EQ(first.count, exact.count);
        EXPECT_DOUBLE_EQ(first.min, exact.min);
        EXPECT_DOUBLE_EQ(first.max, exact.max);
        EXPECT_NEAR(first.mean, exact.mean, 1e-9 * std::fabs(exact.mean) + 1e-9);
        EXPECT_NEAR(first.stddev, exact.stddev, 1e-9 * exact.stddev);
        EXPECT_GT(first.bound, 0);
        for (const auto& [got, want] : {std::pair{first.median, exact.median}, {first.p95, exact.p95},
                                        {first.p99, exact.p99}})
            EXPECT_LE(std::fabs(got - want), first.bound);

        int readings = 0;
        while (refine_start(h) && readings < 10) {
            for (const Histogram::Target& t : h.targets) EXPECT_LE(t.fine.size(), Histogram::coarse_size);
            for (const std::int64_t x : values) add(h, x);
            ++readings;
        }
        EXPECT_GE(readings, 1);
        EXPECT_LE(readings, c.readings_at_most);
        const Summary last = summarize(h);
        EXPECT_EQ(last.count, exact.count);  // a reading again counts nothing twice
        EXPECT_EQ(last.bound, 0);
        EXPECT_DOUBLE_EQ(last.median, exact.median);
        EXPECT_DOUBLE_EQ(last.p95, exact.p95);
        EXPECT_DOUBLE_EQ(last.p99, exact.p99);
    }
}

// A coarse histogram that keeps its values finds its percentiles from
// memory, whatever the steps between them: a nibble each, or an escape of
// many. One whose budget runs out (before it went coarse or after) says it
// needs a reading again, gives its memory back, and gets from the reading
// what memory would have given. Keeping changes none of the figures.
TEST(Percentiles, KeptValuesGiveWhatReadingAgainGives) {
    struct Case {
        const char* name;
        std::int64_t (*next)(std::mt19937_64&, std::int64_t previous);
    };
    const Case cases[] = {
        // The running sum of D in half milliseconds: steps of a nibble.
        {"walk", [](std::mt19937_64& r, std::int64_t p) { return p + static_cast<std::int64_t>(r() % 5) - 3; }},
        // Mostly nibbles, now and then a jump: escapes at every place within
        // the groups of nibbles read at once.
        {"jumps", [](std::mt19937_64& r, std::int64_t p) {
             const std::uint64_t roll = r();
             return p + (roll % 37 == 0 ? static_cast<std::int64_t>(roll % 4001) - 2000
                                        : static_cast<std::int64_t>(roll % 15) - 7);
         }},
        // The same in half microseconds: every step an escape.
        {"traced", [](std::mt19937_64& r, std::int64_t p) {
             return p + static_cast<std::int64_t>(r() % 9000) - 5000;
         }},
        // 41 bits of both signs: escapes of many nibbles, steps past 2^40.
        {"wide", [](std::mt19937_64& r, std::int64_t) {
             return static_cast<std::int64_t>(r() % (std::uint64_t(1) << 41)) - (std::int64_t(1) << 40);
         }},
    };
    const struct {
        const char* name;
        std::size_t bytes;
        bool kept;
    } budgets[] = {{"ample", std::size_t(8) << 20, true},
                   {"none", 0, false},
                   {"runs out", 2 * KeptValues::chunk_bytes, false}};
    for (const Case& c : cases) {
        std::mt19937_64 random(26);
        std::vector<std::int64_t> values;
        std::int64_t v = 0;
        for (int i = 0; i < 300000; ++i) values.push_back(v = c.next(random, v));
        std::vector<double> sorted(values.begin(), values.end());
        const Summary exact = summarize(sorted);
        Histogram plain;
        for (const std::int64_t x : values) add(plain, x);
        const Summary coarse = summarize(plain);
        for (const auto& budget : budgets) {
            SCOPED_TRACE(std::string(c.name) + ", budget " + budget.name);
            KeepBudget shared{budget.bytes};
            Histogram h;
            keep_values(h, shared);
            for (const std::int64_t x : values) add(h, x);
            ASSERT_TRUE(h.coarse);
            EXPECT_EQ(settle_from_memory(h), budget.kept);
            EXPECT_EQ(shared.bytes, budget.bytes);
            EXPECT_TRUE(h.kept.chunks.empty());
            int readings = 0;
            while (refine_start(h) && readings < 10) {
                for (const std::int64_t x : values) add(h, x);
                ++readings;
            }
            EXPECT_EQ(readings > 0, !budget.kept);
            const Summary s = summarize(h);
            EXPECT_EQ(s.count, exact.count);
            EXPECT_EQ(s.bound, 0);
            EXPECT_DOUBLE_EQ(s.median, exact.median);
            EXPECT_DOUBLE_EQ(s.p95, exact.p95);
            EXPECT_DOUBLE_EQ(s.p99, exact.p99);
            for (const auto& [got, want] : {std::pair{s.min, coarse.min}, {s.max, coarse.max},
                                            {s.mean, coarse.mean}, {s.stddev, coarse.stddev}})
                EXPECT_EQ(got, want);
        }
    }
}

// A pair whose implied delay wanders over far more values than are counted
// one by one, followed in the same files by a short pair: the report reads
// the first again for its percentiles, gives what sorting gives, and still
// reads the second pair whole.
TEST(Measurement, WanderingDelayGivesExactPercentilesFromFiles) {
    std::mt19937 random(26);
    std::string send_text, receive_text;
    std::vector<std::uint32_t> sent, received;
    const auto record = [&](int count, bool wander) {
        sent.clear();
        received.clear();
        send_text += "Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay Times: ";
        receive_text += "Uploading:\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\nDelay times: ";
        for (int i = 0; i < count; ++i) {
            const std::uint32_t s = wander ? 1 + random() % 2 : 2;
            sent.push_back(s);
            send_text += std::to_string(s) + " ";
            if (i == 0) continue;
            const std::uint32_t r = wander ? random() % 3 : s;
            received.push_back(r);
            receive_text += std::to_string(r) + " ";
        }
        const std::string n = std::to_string(count);
        send_text += "\r\nElapsed Time: 70000 ms\r\nDatagrams Sent: " + n + "\r\nBytes Sent: " + n + "0\r\n";
        receive_text += "\r\nElapsed Time: 70100 ms \r\nDatagrams received: " + n + " \r\nBytes Received: " + n +
                        "0 \r\n";
    };
    record(400000, true);
    // The implied delay (in half milliseconds, from the first datagram's)
    // worked out here: its PDV percentiles by sorting.
    std::vector<double> implied{0};
    double delay = 0;
    for (std::size_t k = 0; k < received.size(); ++k) {
        delay += static_cast<double>(received[k]) - static_cast<double>(sent[k + 1]);
        implied.push_back(delay);
    }
    const double least = *std::min_element(implied.begin(), implied.end());
    for (double& x : implied) x -= least;
    double pdv[3];
    percentiles(implied, {50, 95, 99}, pdv);
    ASSERT_GT(pdv[2] - pdv[0], 20000);  // far wider than what is counted one by one
    record(5, false);

    support::TempDir dir;
    support::write_file(dir.file("send.txt"), send_text);
    support::write_file(dir.file("receive.txt"), receive_text);
    const std::unique_ptr<LogFile> a = std::make_unique<LogFile>(), b = std::make_unique<LogFile>();
    ASSERT_TRUE(open_log(dir.file("send.txt"), *a));
    ASSERT_TRUE(open_log(dir.file("receive.txt"), *b));
    PairRequest request;
    request.record = 0;
    std::vector<Measurement> out;
    std::string error;
    ASSERT_TRUE(report_logs(*a, *b, request, out, error)) << error;
    close_log(*a);
    close_log(*b);
    ASSERT_EQ(out.size(), 2u);
    const Measurement& f = out[0];
    EXPECT_EQ(f.alignment, Alignment::exact);
    EXPECT_EQ(f.percentile_bound, 0);
    EXPECT_DOUBLE_EQ(f.pdv_p50, pdv[0]);
    EXPECT_DOUBLE_EQ(f.pdv_p95, pdv[1]);
    EXPECT_DOUBLE_EQ(f.pdv_p99, pdv[2]);
    EXPECT_EQ(out[1].sender.delay_count, 5u);
    EXPECT_EQ(out[1].d_count, 4u);
    EXPECT_EQ(out[1].pdv_p99, 0);
}
