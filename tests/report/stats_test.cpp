// The figures on small sequences whose answers were worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "report.h"

namespace {

LogRecord record(LogKind kind, std::vector<std::uint32_t> delays,
                 std::optional<std::uint64_t> datagrams, std::uint64_t bytes = 0,
                 std::uint64_t elapsed = 100) {
    LogRecord r;
    r.kind = kind;
    r.index = 1;
    r.has_begin = true;
    r.begin_time = "Sun Dec 13 15:40:53 2026";
    r.has_delay_line = true;
    r.delay_count = delays.size();
    r.delays = std::move(delays);
    if (datagrams) {
        r.has_elapsed = r.has_datagrams = r.has_bytes = true;
        r.elapsed_ms = elapsed;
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
    double reference;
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
         {Alignment::exact, true, false, 0, 0, 0.0, 0, {0, 1, -1, 0},
          0.113525390625, 0.5, 0, 0.85, 0.97, 0, 0.8, 0.96}},
        // One of five lost: against the sender's median spacing 2 (its first
        // value, from the start mark, left out), D = 0, 2, 0.
        {"one lost", record(send, {5, 2, 2, 2, 2}, 5, 40), record(receive, {2, 4, 2}, 4, 32),
         {Alignment::sender_median, true, false, 1, 0, 20.0, 2, {0, 2, 0},
          0.1171875, 2.0 / 3, 0, 1.8, 1.96, 1, 2, 2}},
        // Two more arrived than were sent: no loss figure; relative delays
        // 0 0 -2 -3 -3 become PDV 3 3 1 0 0.
        {"more received than sent", record(send, {3, 3, 3}, 3, 18),
         record(receive, {3, 1, 2, 3}, 5, 30),
         {Alignment::sender_median, true, true, 0, 2, std::nullopt, 3, {0, -2, -1, 0},
          0.125 + 0.875 / 16 - (0.125 + 0.875 / 16) / 16, 0.75, -0.5, 0, 0, 1, 3, 3}},
        {"receiver unfinished", record(send, {2, 2, 2, 2}, 4, 16),
         record(receive, {2, 2}, std::nullopt),
         {Alignment::sender_median, false, false, 0, 0, std::nullopt, 2, {0, 0},
          0, 0, 0, 0, 0, 0, 0, 0}},
        {"one datagram arrived", record(send, {2, 2}, 2, 8), record(receive, {}, 1, 4),
         {Alignment::none, true, false, 1, 0, 50.0, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nothing sent", record(send, {}, 0, 0), record(receive, {}, 0, 0),
         {Alignment::none, true, false, 0, 0, std::nullopt, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measurement m = measure_pair(c.sender, "send.txt", c.receiver, "receive.txt");
        const Expected& x = c.x;
        EXPECT_EQ(m.alignment, x.alignment);
        EXPECT_EQ(m.loss_known, x.loss_known);
        EXPECT_EQ(m.more_received, x.more_received);
        EXPECT_EQ(m.lost, x.lost);
        EXPECT_EQ(m.extra, x.extra);
        EXPECT_EQ(m.has_loss_percent, x.loss_percent.has_value());
        if (x.loss_percent) {
            EXPECT_DOUBLE_EQ(m.loss_percent, *x.loss_percent);
        }
        if (x.alignment == Alignment::sender_median) {
            EXPECT_DOUBLE_EQ(m.reference_spacing, x.reference);
        }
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
        // Whatever could not be lined up datagram by datagram says so.
        bool says_median = false;
        for (const std::string& note : m.notes)
            says_median = says_median || note.find("median spacing") != std::string::npos;
        EXPECT_EQ(says_median, x.alignment == Alignment::sender_median);
    }
}

TEST(Measurement, RatesAndPayloadSizeOfEachSide) {
    const Measurement m =
        measure_pair(record(LogKind::client_upload, {2, 2, 2, 2, 3}, 5, 40, 11), "up.txt",
                     record(LogKind::server_upload, {2, 2, 2, 3}, 5, 40, 0), "serverup.txt");
    EXPECT_EQ(m.direction, Direction::upload);
    ASSERT_TRUE(m.sent.has_rate);
    EXPECT_DOUBLE_EQ(m.sent.datagrams_per_s, 5 / 0.011);
    EXPECT_DOUBLE_EQ(m.sent.bits_per_s, 320 / 0.011);
    EXPECT_DOUBLE_EQ(m.sent.payload_size, 8);
    EXPECT_FALSE(m.received.has_rate);  // no time passed: no rate rather than infinity
    EXPECT_TRUE(m.received.has_payload_size);
    EXPECT_EQ(m.sent.spacing.count, 5u);
    EXPECT_DOUBLE_EQ(m.sent.spacing.mean, 2.2);
}

}  // namespace
