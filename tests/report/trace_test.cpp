// pulsereport's trace side on its own: reading traces, pairing arrivals
// with sends when datagrams were lost, and the figures in microseconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace.h"

namespace {

// Sends every `spacing` ns from `first`; arrivals of the sends `kept` after
// `delays[k]` ns.
struct Stream {
    std::vector<std::int64_t> sends, arrivals;
    std::vector<std::uint64_t> kept;
};

Stream stream(std::size_t count, std::int64_t spacing, const std::vector<std::int64_t>& delays,
              const std::vector<std::uint64_t>& lost) {
    Stream s;
    for (std::size_t k = 0; k < count; ++k) s.sends.push_back(1000000000 + static_cast<std::int64_t>(k) * spacing);
    std::size_t l = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (l < lost.size() && lost[l] == k) {
            ++l;
            continue;
        }
        s.kept.push_back(k);
        s.arrivals.push_back(s.sends[k] + delays[k % delays.size()]);
    }
    return s;
}

TEST(TracePairing, ArrivalsFindTheirSendsWhenDatagramsWereLost) {
    const std::int64_t ms = 1000000;
    std::vector<std::int64_t> ramp;  // a queue that builds: the delay grows past the spacing
    for (int k = 0; k < 40; ++k) ramp.push_back(20000 + k * 300000);
    const struct {
        const char* name;
        Stream s;
    } cases[] = {
        {"steady, a run lost in the middle", stream(20, ms, {50000}, {6, 7, 8})},
        {"steady, the last ones lost", stream(20, ms, {50000}, {17, 18, 19})},
        {"lost here and there", stream(30, ms, {50000}, {1, 5, 6, 22, 28})},
        {"jitter under half the spacing", stream(30, ms, {50000, 400000, 120000, 10000, 330000}, {3, 4, 17})},
        {"a delay longer than the spacing", stream(30, 100000, {750000}, {9, 10, 11, 12})},
        {"a queue building up", stream(40, ms, ramp, {10, 25, 26})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_arrivals(c.s.sends, c.s.arrivals), c.s.kept) << c.name;
    }
    EXPECT_TRUE(pair_arrivals({}, {}).empty());
    EXPECT_TRUE(pair_arrivals({1, 2}, {}).empty());
}

std::string write_temp(const std::string& text) {
    char name[] = "/tmp/pulsetrace.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return name;
}

const std::string send_header =
    "pulsetrace 1 program=pulsetap mode=upload side=send clock=CLOCK_MONOTONIC "
    "arrival=kernel-realtime local=127.0.0.1:0 begin=2026-12-13T20:37:16.703508678Z "
    "begin_clock_ns=1000 realtime_minus_clock_ns=5000000000\n";
const std::string receive_header =
    "pulsetrace 1 program=pulsehub mode=upload side=receive clock=CLOCK_MONOTONIC "
    "arrival=kernel-realtime local=127.0.0.1:5001 begin=2026-12-13T20:37:16.603508678Z "
    "begin_clock_ns=900 realtime_minus_clock_ns=5000000000\n";

TEST(TraceReading, TimesGoOnTheRealtimeClockAndDamageIsNamed) {
    TraceRead sent, got;
    const std::string s = write_temp(send_header +
                                     "s P 1 8 2000000\n"
                                     "s P 2 8 3000000\n"
                                     "s P 3 8 4000000\n"
                                     "s E 1 10 14000000\n"
                                     "end realtime_minus_clock_ns=5000000000\n");
    ASSERT_TRUE(read_trace(s, sent)) << sent.error;
    EXPECT_TRUE(sent.sender);
    EXPECT_TRUE(sent.ended);
    EXPECT_EQ(sent.times, (std::vector<std::int64_t>{5002000000, 5003000000, 5004000000}));
    EXPECT_EQ(sent.payload_bytes, 24u);

    // The second arrival has no kernel stamp; the last line is cut off.
    const std::string r = write_temp(receive_header +
                                     "r P 1 8 2060000 5002010000 127.0.0.1:40000\n"
                                     "r P 2 8 4070000 - 127.0.0.1:40000\n"
                                     "r E 1 10 14080000 50140");
    ASSERT_TRUE(read_trace(r, got)) << got.error;
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(got.times, (std::vector<std::int64_t>{5002010000, 5004070000}));
    EXPECT_EQ(got.kernel_stamps, 1u);
    EXPECT_EQ(got.user_lag, (std::vector<std::int64_t>{50000}));

    TraceMeasurement m;
    std::string error;
    ASSERT_TRUE(measure_traces(sent, got, m, error)) << error;
    EXPECT_EQ(m.sent, 3u);
    EXPECT_EQ(m.received, 2u);
    EXPECT_EQ(m.lost, 1u);
    EXPECT_EQ(m.alignment, TraceAlignment::inferred);
    EXPECT_EQ(m.send_index, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(m.gaps, 1u);
    EXPECT_DOUBLE_EQ(m.one_way.min, 10.0);
    EXPECT_DOUBLE_EQ(m.one_way.max, 70.0);
    EXPECT_DOUBLE_EQ(m.d.median, 60.0);  // arrival spacing 2060 us against send spacing 2000 us
    EXPECT_EQ(m.arrival_source, "user");
    EXPECT_FALSE(measure_traces(got, sent, m, error)) << "the sides swapped";

    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "empty: not a trace"},
        {"Uploading:\r\n", ":1: not a trace"},
        {send_header + "s P 1 8\n", ":2: expected"},
        {send_header + "s P 1 8 x\n", ":2: expected"},
        {send_header + "s P 2 8 100\n", ":2: payload 2 out of order (expected 1)"},
        {receive_header + "r P 1 8 100 200\n", ":2: expected"},
        {send_header + "end realtime_minus_clock_ns=1\ns P 1 8 100\n", ":3: a line after the end line"},
        {"pulsetrace 1 program=pulsetap\n", ":1: the header lacks"},
    };
    for (const auto& b : bad) {
        const std::string path = write_temp(b.text);
        TraceRead t;
        EXPECT_FALSE(read_trace(path, t)) << b.text;
        EXPECT_NE(t.error.find(b.error), std::string::npos) << t.error;
        EXPECT_EQ(t.error.rfind(path, 0), 0u) << "names the file: " << t.error;
        std::remove(path.c_str());
    }
    TraceRead missing;
    EXPECT_FALSE(read_trace("/nonexistent/t.trace", missing));
    EXPECT_EQ(missing.error, "/nonexistent/t.trace: cannot be opened: No such file or directory");
    std::remove(s.c_str());
    std::remove(r.c_str());
}

TEST(TraceReading, DefaultNamesSitBesideTheLogs) {
    EXPECT_EQ(default_trace_name("serverlogup.txt"), "serverlogup.trace");
    EXPECT_EQ(default_trace_name("runs/clientlogdown.txt"), "runs/clientlogdown.trace");
    EXPECT_EQ(default_trace_name("my.log"), "my.log.trace");
}

}  // namespace
