// pulsereport over traces: hand-made traces whose every time is known give
// the delays in microseconds (kernel stamps where the line has one), go
// through the same figures as the logs, and every fault of a trace is
// named.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "report.h"
#include "support.h"

using namespace pulse::report;

namespace {

constexpr std::int64_t offset = 1'800'000'000'000'000'000;  // realtime minus trace clock

std::string header(const char* program, const char* mode, const char* side, const char* arrival,
                   std::int64_t begin_clock) {
    return std::string("pulsetrace 1 program=") + program + " mode=" + mode + " side=" + side +
           " clock=CLOCK_MONOTONIC arrival=" + arrival + " local=10.0.0.2:0 begin=2026-12-13T20:37:16.703508678Z "
           "begin_clock_ns=" + std::to_string(begin_clock) + " realtime_minus_clock_ns=" + std::to_string(offset) + "\n";
}

std::string end_line() { return "end realtime_minus_clock_ns=" + std::to_string(offset) + "\n"; }

// An upload's traces: pulsetap sends at `sends` (ns of the trace clock),
// pulsehub reads at `reads` with the kernel's stamps `stamps` (ns of the
// trace clock; -1 for a line without one).
struct Upload {
    std::string sender, receiver;
};

Upload upload(const std::vector<std::int64_t>& sends, const std::vector<std::int64_t>& reads,
              const std::vector<std::int64_t>& stamps) {
    Upload u;
    u.sender = header("pulsetap", "upload", "send", "kernel-realtime", 1'000'000);
    for (std::size_t i = 0; i < sends.size(); ++i)
        u.sender += "s P " + std::to_string(i + 1) + " 9 " + std::to_string(sends[i]) + "\n";
    u.sender += "s E 1 10 " + std::to_string(sends.back() + 10'000'000) + "\n" + end_line();
    u.receiver = header("pulsehub", "upload", "receive", "kernel-realtime", 500'000);
    for (std::size_t i = 0; i < reads.size(); ++i)
        u.receiver += "r P " + std::to_string(i + 1) + " 9 " + std::to_string(reads[i]) + " " +
                      (stamps[i] < 0 ? std::string("-") : std::to_string(stamps[i] + offset)) + " 10.0.0.2:40000\n";
    u.receiver += "r E 1 10 " + std::to_string(reads.back() + 10'400'000) + " - 10.0.0.2:40000\n" + end_line();
    return u;
}

struct Traced {
    bool ok = false;
    std::string error;
    Measurement m;
};

Traced measure(const std::string& sender, const std::string& receiver, bool picture = false) {
    support::TempDir dir;
    support::write_file(dir.file("s.trace"), sender);
    support::write_file(dir.file("r.trace"), receiver);
    const std::unique_ptr<TraceFile> a = std::make_unique<TraceFile>(), b = std::make_unique<TraceFile>();
    Traced t;
    // Given the receiver's first: the headers tell which is which.
    if (!open_trace_file(dir.file("r.trace"), *a)) {
        t.error = a->error;
    } else if (!open_trace_file(dir.file("s.trace"), *b)) {
        t.error = b->error;
    } else {
        t.ok = measure_traces(*a, *b, picture, t.m, t.error);
    }
    close_trace_file(*a);
    close_trace_file(*b);
    return t;
}

TEST(Traces, DelaysInMicrosecondsFromTheKernelStampsGoThroughTheLogsFigures) {
    // Sends 1 ms apart with a little wobble; arrivals 80 us later, and later
    // still where the queue held one. The third arrival has no kernel stamp:
    // its read time stands for it. Times round to the nearest microsecond.
    const std::vector<std::int64_t> sends = {2'000'400, 3'000'600, 4'001'000, 5'000'000, 6'003'000};
    const std::vector<std::int64_t> stamps = {2'080'000, 3'081'000, -1, 5'300'000, 6'083'000};
    const std::vector<std::int64_t> reads = {2'090'000, 3'091'200, 4'081'600, 5'310'000, 6'093'000};
    const Upload u = upload(sends, reads, stamps);
    const Traced t = measure(u.sender, u.receiver, true);
    ASSERT_TRUE(t.ok) << t.error;
    const Measurement& m = t.m;
    EXPECT_EQ(m.ticks_per_ms, 1000u);
    EXPECT_EQ(m.direction, Direction::upload);
    EXPECT_EQ(m.sender_path.substr(m.sender_path.size() - 7), "s.trace");
    EXPECT_EQ(m.sender.kind, LogKind::client_upload);
    EXPECT_EQ(m.receiver.kind, LogKind::server_upload);
    EXPECT_TRUE(m.sender.complete() && m.receiver.complete());
    EXPECT_EQ(m.sender.datagrams, 5u);
    EXPECT_EQ(m.receiver.bytes, 45u);
    ASSERT_TRUE(m.sender.client_address);  // pulsetap's own address
    EXPECT_EQ(m.sender.client_address->bytes[3], 2);
    // From the begin (1 ms) to the last send; from the begin (0.5 ms) to
    // the end marker's read (no stamp).
    EXPECT_EQ(m.sender.elapsed_ticks, 6'003u - 1'000u);
    EXPECT_EQ(m.receiver.elapsed_ticks, 6'093u + 10'400u - 500u);
    ASSERT_TRUE(m.sent.rate);
    EXPECT_NEAR(m.sent.rate->datagrams_per_s, 5 / 0.005003, 1e-6);
    EXPECT_EQ(m.alignment, Alignment::exact);
    ASSERT_NE(counted_loss(m), nullptr);
    EXPECT_EQ(counted_loss(m)->count, 0u);

    // The same delays, worked out here, through the logs' path.
    const std::vector<std::uint32_t> sent_us = {2'000 - 1'000, 3'001 - 2'000, 4'001 - 3'001, 5'000 - 4'001,
                                                6'003 - 5'000};
    const std::vector<std::uint32_t> received_us = {3'081 - 2'080, 4'082 - 3'081, 5'300 - 4'082,
                                                    6'083 - 5'300};
    LogRecord s, r;
    s.kind = LogKind::client_upload;
    r.kind = LogKind::server_upload;
    s.delays = sent_us;
    r.delays = received_us;
    s.bytes = r.bytes = std::uint64_t{0};
    s.datagrams = r.datagrams = 5;
    const Measurement expected = measure_pair(s, "s", r, "r");
    EXPECT_EQ(m.d_count, 4u);
    for (const auto& [got, want] :
         {std::pair{m.jitter, expected.jitter}, {m.mean_abs_d, expected.mean_abs_d},
          {m.d_summary.min, expected.d_summary.min}, {m.d_summary.max, expected.d_summary.max},
          {m.pdv_p95, expected.pdv_p95}, {m.ipdv_p50, expected.ipdv_p50},
          {m.sent.spacing.median, expected.sent.spacing.median},
          {m.received.spacing.max, expected.received.spacing.max}})
        EXPECT_DOUBLE_EQ(got, want);
    EXPECT_DOUBLE_EQ(m.d_summary.max, 1'218.0 - 999.0);  // the held datagram
    // The picture's time runs in microseconds as well.
    EXPECT_TRUE(m.picture.wanted);
    EXPECT_DOUBLE_EQ(m.picture.span_ms, 4'003.0);
    EXPECT_EQ(m.picture.d.count, 4u);

    const std::string text = render_text({m});
    EXPECT_EQ(text.rfind("Trace of the upload (pulsetap to pulsehub), in microseconds", 0), 0u) << text;
    EXPECT_NE(text.find("spacing (us)"), std::string::npos);
    EXPECT_NE(text.find("elapsed             5003 us"), std::string::npos) << text;
    const std::string json = render_json({expected, m});
    EXPECT_NE(json.find("\"traces\""), std::string::npos);
    EXPECT_NE(json.find("\"jitter_rfc3550_us\""), std::string::npos);
    EXPECT_NE(render_svg({m}).find("Delay (us)"), std::string::npos);
}

// Under loss the arrivals are lined up with the sends from the finer
// times: a wrong place for a loss would shift D by a whole send spacing
// (about 1000 us), while the path itself varies by a few microseconds.
TEST(Traces, LossIsPlacedFromTheMicrosecondTimes) {
    std::vector<std::int64_t> sends, reads, stamps;
    std::uint64_t seed = 12345;
    const auto wobble = [&](int range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % (2 * range + 1)) - range;
    };
    std::int64_t at = 2'000'000;
    for (int k = 1; k <= 300; ++k) {
        at += 1'000'000 + wobble(150) * 1'000;
        sends.push_back(at);
        if (k == 37 || k == 38 || k == 200) continue;
        stamps.push_back(at + 80'000 + wobble(5) * 1'000);
        reads.push_back(stamps.back() + 9'000);
    }
    const Upload u = upload(sends, reads, stamps);
    const Traced t = measure(u.sender, u.receiver, true);
    ASSERT_TRUE(t.ok) << t.error;
    const Measurement& m = t.m;
    ASSERT_NE(counted_loss(m), nullptr);
    EXPECT_EQ(counted_loss(m)->count, 3u);
    ASSERT_EQ(m.alignment, Alignment::inferred) << render_text({m});
    ASSERT_TRUE(m.loss_runs);
    ASSERT_TRUE(m.confidence);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {{37, 38}, {200, 200}};
    EXPECT_EQ(*m.loss_runs, runs);
    EXPECT_EQ(m.confidence->uncertain_runs, 0u);
    // The next best alignment costs about two send spacings more: a margin
    // in milliseconds, whatever the ticks.
    EXPECT_GT(m.confidence->least_margin_ms, 0.5);
    EXPECT_LT(m.confidence->least_margin_ms, 10.0);
    EXPECT_EQ(m.d_count, 296u);  // every arrival after the first
    EXPECT_LE(m.d_summary.max, 11.0);
    EXPECT_GE(m.d_summary.min, -11.0);
    EXPECT_GT(m.picture.d.count, 0u);
}

// pulsehub started 2 s before pulsetap: its log's record begins when the
// start request arrives, and so do its trace's figures, not 2 s earlier
// when the program and its trace began.
TEST(Traces, ADownloadSendersTimesCountFromTheStartRequest) {
    std::string sender = header("pulsehub", "download", "send", "kernel-realtime", 1'000'000);
    sender += "r X 1 5 1500000000 1800000001500000000 10.0.0.9:7\n";  // dropped while it waited
    sender += "r S 1 8 2001000000 1800000002000990000 10.0.0.2:40000\n";
    std::string receiver = header("pulsetap", "download", "receive", "kernel-realtime", 2'000'000'000);
    receiver += "s S 1 8 2000500000\n";
    for (int i = 1; i <= 5; ++i) {
        sender += "s P " + std::to_string(i) + " 9 " + std::to_string(2'001'000'000 + i * 1'000'000) + "\n";
        receiver += "r P " + std::to_string(i) + " 9 " + std::to_string(2'001'090'000 + i * 1'000'000) + " - 10.0.0.1:5001\n";
    }
    sender += "s E 1 10 2016000000\n" + end_line();
    receiver += "r E 1 10 2016090000 - 10.0.0.1:5001\n" + end_line();
    const Traced t = measure(sender, receiver);
    ASSERT_TRUE(t.ok) << t.error;
    const Measurement& m = t.m;
    EXPECT_EQ(m.direction, Direction::download);
    EXPECT_EQ(m.sender.datagrams, 5u);
    EXPECT_EQ(m.sender.first_delay, 1'000u);  // from the request at 2001 ms to the first send at 2002 ms
    EXPECT_EQ(m.sender.elapsed_ticks, 5'000u);
    EXPECT_DOUBLE_EQ(m.sent.spacing.max, 1'000.0);
    ASSERT_TRUE(m.sent.rate);
    EXPECT_DOUBLE_EQ(m.sent.rate->datagrams_per_s, 1'000.0);
    // A second reading (the picture) counts from the request as well.
    const Traced drawn = measure(sender, receiver, true);
    ASSERT_TRUE(drawn.ok) << drawn.error;
    EXPECT_EQ(drawn.m.sender.elapsed_ticks, 5'000u);
    EXPECT_DOUBLE_EQ(drawn.m.sent.spacing.max, 1'000.0);
}

TEST(Traces, ACutOffTraceIsAnUnfinishedRecord) {
    const std::vector<std::int64_t> sends = {2'000'000, 3'000'000, 4'000'000, 5'000'000};
    // Killed: no end line, and the last line only half written.
    Upload cut = upload(sends, {2'090'000, 3'090'000, 4'090'000, 5'090'000},
                        {2'080'000, 3'080'000, 4'080'000, 5'080'000});
    cut.receiver = cut.receiver.substr(0, cut.receiver.find("r P 4")) + "r P 4 9 50";
    const Traced t = measure(cut.sender, cut.receiver);
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_FALSE(t.m.receiver.complete());
    EXPECT_FALSE(t.m.receiver.damage);
    EXPECT_FALSE(t.m.loss);
    EXPECT_EQ(t.m.received.spacing.count, 2u);
    EXPECT_NE(render_text({t.m}).find("is unfinished"), std::string::npos);
}

TEST(Traces, EveryFaultIsNamed) {
    const Upload good = upload({2'000'000, 3'000'000}, {2'090'000, 3'090'000}, {2'080'000, 3'080'000});
    const std::string sender_head = good.sender.substr(0, good.sender.find('\n') + 1);
    const struct {
        std::string sender, receiver;
        std::string error;   // from measure_traces or the opening, when it fails
        std::string damage;  // of the sender's record, when it is damaged
    } cases[] = {
        {"Delay Times: 1 2 \r\n", good.receiver, "is no trace (its first line is not a \"pulsetrace\" header)", ""},
        {"", good.receiver, "is no trace", ""},
        {"pulsetrace 2 program=pulsetap\n", good.receiver, "is a trace of version 2", ""},
        {"pulsetrace 1 program=pulsetap mode=upload side=send\n", good.receiver, "its header lacks", ""},
        {header("pulsetap", "upload", "receive", "user", 0), good.receiver, "side=receive, but pulsetap is the sending side of the upload", ""},
        {good.receiver, good.receiver, "a measurement pairs the sender's trace with the receiver's", ""},
        {header("pulsehub", "download", "send", "kernel-realtime", 0) + end_line(), good.receiver,
         "a measurement pairs the sender's trace with the receiver's", ""},
        {sender_head + "s P 1 9 2000000\nrubbish\n" + end_line(), good.receiver, "", "s.trace:3: not a trace line: \"rubbish\""},
        {sender_head + "s P 1 9 2000x00\n" + end_line(), good.receiver, "", "s.trace:2: a number of this line is not one"},
        {sender_head + "s P 1 9 2000000\ns P 3 9 3000000\n" + end_line(), good.receiver, "",
         "s.trace:3: payload line 3 follows payload line 1: the trace is not one run's"},
    };
    for (const auto& c : cases) {
        const Traced t = measure(c.sender, c.receiver);
        if (!c.error.empty()) {
            EXPECT_FALSE(t.ok) << c.error;
            EXPECT_NE(t.error.find(c.error), std::string::npos) << t.error;
            continue;
        }
        ASSERT_TRUE(t.ok) << t.error;
        ASSERT_TRUE(t.m.sender.damage) << c.damage;
        EXPECT_NE(t.m.sender.damage->text.find(c.damage), std::string::npos) << t.m.sender.damage->text;
        EXPECT_FALSE(t.m.sender.complete());
    }
}

TEST(Traces, DefaultNamesLieBesideTheLogs) {
    for (const auto& [log, trace] : {std::pair{"serverlogup.txt", "serverlogup.trace"},
                                     {"runs/clientlogdown.txt", "runs/clientlogdown.trace"},
                                     {"a.txt.gz", "a.txt.gz.trace"}})
        EXPECT_EQ(default_trace_name(log), trace);
}

}  // namespace
