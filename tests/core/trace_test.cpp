// --trace on both programs as real processes on this host: the header, one
// line for every datagram in order, times that agree with each other and
// with the records, and a trace that cannot be written stops the run
// before anything is sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using namespace testing_support;

const std::string hub = PULSEHUB_BIN;
const std::string tap = PULSETAP_BIN;
const std::string report = PULSEREPORT_BIN;

struct Line {
    char direction = 0;  // 's' sent, 'r' received
    char kind = 0;
    std::uint64_t number = 0;
    std::uint64_t length = 0;
    std::int64_t at = 0;
    std::int64_t arrival = -1;  // kernel stamp, realtime
    std::string from;
};

struct TraceFile {
    std::map<std::string, std::string> header;
    std::vector<Line> lines;
    std::int64_t end_offset = 0;
    bool ended = false;
};

// Reads a trace, failing the test on any line that is not of the format.
TraceFile read_trace(const std::string& path) {
    TraceFile t;
    std::istringstream in(read_file(path));
    std::string text;
    bool first = true;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        if (first) {
            std::string magic, version, field;
            words >> magic >> version;
            EXPECT_EQ(magic + " " + version, "pulsetrace 1") << text;
            while (words >> field) {
                const auto eq = field.find('=');
                EXPECT_NE(eq, std::string::npos) << field;
                t.header[field.substr(0, eq)] = field.substr(eq + 1);
            }
            first = false;
            continue;
        }
        EXPECT_FALSE(t.ended) << "a line after the end line: " << text;
        if (text.rfind("end realtime_minus_clock_ns=", 0) == 0) {
            t.end_offset = std::stoll(text.substr(text.find('=') + 1));
            t.ended = true;
            continue;
        }
        Line l;
        std::string direction, kind, arrival;
        words >> direction >> kind >> l.number >> l.length >> l.at;
        EXPECT_TRUE(direction == "s" || direction == "r") << text;
        EXPECT_EQ(kind.size(), 1u) << text;
        l.direction = direction[0];
        l.kind = kind[0];
        if (l.direction == 'r') {
            words >> arrival >> l.from;
            l.arrival = arrival == "-" ? -1 : std::stoll(arrival);
            EXPECT_TRUE(matches(l.from, "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+")) << text;
        }
        EXPECT_FALSE(words.fail()) << text;
        std::string rest;
        EXPECT_FALSE(words >> rest) << "more fields than the format has: " << text;
        t.lines.push_back(l);
    }
    EXPECT_FALSE(first) << path << " has no header";
    EXPECT_TRUE(t.ended) << path << " has no end line";
    return t;
}

// The kinds and numbers of the lines, e.g. "rS1 sP1 sP2 sE1 ...".
std::string sequence(const TraceFile& t) {
    std::string s;
    for (const Line& l : t.lines)
        s += std::string(s.empty() ? "" : " ") + l.direction + l.kind + std::to_string(l.number);
    return s;
}

std::string expected_sequence(const std::string& first, char direction, int payloads, int markers) {
    std::string s = first;
    for (int i = 1; i <= payloads; ++i) s += std::string(s.empty() ? "" : " ") + direction + "P" + std::to_string(i);
    for (int i = 1; i <= markers; ++i) s += std::string(s.empty() ? "" : " ") + direction + "E" + std::to_string(i);
    return s;
}

// The sender's and the receiver's lines of one datagram on one host: the
// arrival stamp, put on the monotonic clock, lies between the send and the
// receiving program's own reading; the bound allows for the offset's
// reading error.
void expect_times_agree(const TraceFile& sent, const TraceFile& got) {
    const std::int64_t offset = std::stoll(got.header.at("realtime_minus_clock_ns"));
    std::map<std::string, std::int64_t> send_at;
    for (const Line& l : sent.lines)
        if (l.direction == 's') send_at[std::string(1, l.kind) + std::to_string(l.number)] = l.at;
    std::int64_t previous = 0;
    for (const Line& l : got.lines) {
        if (l.direction != 'r') continue;
        EXPECT_GE(l.at, previous) << "times run backwards at " << l.kind << l.number;
        previous = l.at;
        const auto s = send_at.find(std::string(1, l.kind) + std::to_string(l.number));
        if (s == send_at.end()) continue;
        ASSERT_NE(l.arrival, -1) << "no kernel stamp on this Linux host";
        const std::int64_t arrival = l.arrival - offset;
        EXPECT_GT(arrival, s->second - 1000000) << l.kind << l.number;
        EXPECT_LT(arrival, l.at + 1000000) << l.kind << l.number;
        EXPECT_GE(l.at, s->second) << l.kind << l.number;
    }
}

using Trace = LoopbackTest;

// pulsehub with `hub_args` in `folder` and, once it has bound `port`,
// pulsetap with `tap_args`, each to its end; fatal unless both end with
// status 0 (call it under ASSERT_NO_FATAL_FAILURE).
void run_pair(const std::string& folder, std::uint16_t port, const std::vector<std::string>& hub_args,
              const std::vector<std::string>& tap_args, Process& server, Process& client) {
    server = start(hub, hub_args, folder);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    client = run(tap, tap_args, folder);
    finish(server, 20000);
    ASSERT_EQ(client.exit_status, 0) << client.out;
    ASSERT_EQ(server.exit_status, 0) << server.out;
}

TEST_F(Trace, DownloadAndUploadTraceEveryDatagramOnBothSides) {
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    Process server, client;
    ASSERT_NO_FATAL_FAILURE(run_pair(dir.path, port,
                                     {"--trace", "hub.trace", std::to_string(port), "6", "1", "abc"},
                                     {"--trace", "tap.trace", std::to_string(port), host}, server, client));
    EXPECT_EQ(client.out, "Done");
    EXPECT_EQ(server.out, std::to_string(port) + "\n");

    const TraceFile hub_trace = read_trace(dir.file("hub.trace"));
    const TraceFile tap_trace = read_trace(dir.file("tap.trace"));
    EXPECT_EQ(hub_trace.header.at("program"), "pulsehub");
    EXPECT_EQ(hub_trace.header.at("mode"), "download");
    EXPECT_EQ(hub_trace.header.at("side"), "send");
    EXPECT_EQ(hub_trace.header.at("clock"), "CLOCK_MONOTONIC");
    EXPECT_EQ(hub_trace.header.at("local"), host + ":" + std::to_string(port));
    EXPECT_EQ(tap_trace.header.at("program"), "pulsetap");
    EXPECT_EQ(tap_trace.header.at("side"), "receive");
    EXPECT_EQ(tap_trace.header.at("arrival"), "kernel-realtime");
    EXPECT_TRUE(matches(tap_trace.header.at("begin"),
                        "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{9}Z"));
    // The server hears the start request and sends the stream and the
    // whole burst; the client sends the request and stops at the first end
    // marker.
    EXPECT_EQ(sequence(hub_trace), expected_sequence("rS1", 's', 6, 100));
    EXPECT_EQ(sequence(tap_trace), expected_sequence("sS1", 'r', 6, 1));
    for (const TraceFile* t : {&hub_trace, &tap_trace})
        for (const Line& l : t->lines)
            EXPECT_EQ(l.length, l.kind == 'P' ? 6u : l.kind == 'S' ? 8u : 10u) << l.kind << l.number;
    EXPECT_EQ(hub_trace.lines[0].from.substr(0, host.size() + 1), host + ":");
    EXPECT_EQ(tap_trace.lines[1].from, host + ":" + std::to_string(port));
    expect_times_agree(hub_trace, tap_trace);
    expect_times_agree(tap_trace, hub_trace);
    // The records are those of an untraced run.
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        client_header("Downloading") + time_line + "Delay times: " + delays(5) +
                            "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 6 \r\nBytes Received: 36 \r\n"));

    // Upload: the client's trace has its stream and burst, the server's
    // what it counted and the end marker.
    ASSERT_NO_FATAL_FAILURE(run_pair(dir.path, port, {"--trace", "hub.trace", std::to_string(port)},
                                     {"--trace", "tap.trace", std::to_string(port), host, "4", "0", ""},
                                     server, client));
    const TraceFile sent = read_trace(dir.file("tap.trace"));
    const TraceFile got = read_trace(dir.file("hub.trace"));
    EXPECT_EQ(sent.header.at("mode"), "upload");
    EXPECT_EQ(sent.header.at("arrival"), "kernel-realtime");
    EXPECT_EQ(got.header.at("side"), "receive");
    EXPECT_EQ(sequence(sent), expected_sequence("", 's', 4, 100)) << "the trace holds only the latest run";
    EXPECT_EQ(sequence(got), expected_sequence("", 'r', 4, 1));
    EXPECT_EQ(got.lines[0].length, 3u);
    expect_times_agree(sent, got);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line + "Delay times: " + delays(3) +
                            "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 4 \r\nBytes Received: 12 \r\n"));
}

TEST_F(Trace, ATraceThatCannotBeWrittenStopsTheRunBeforeAnythingIsSent) {
    Peer server;
    const std::string port = std::to_string(server.port);
    const std::string host = host_address_text();
    const struct {
        std::string binary;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {tap, {"--trace", "missing/t", port, host, "3", "0", "m"},
         "Could not open trace file missing/t: No such file or directory\n"},
        {tap, {"--trace", ".", port, host}, "Could not open trace file .: Is a directory\n"},
        {tap, {"--trace", "/dev/full", port, host}, "Could not write trace file /dev/full: No space left on device\n"},
        {tap, {"--trace", "/dev/full", port, host, "3", "0", "m"},
         "Could not write trace file /dev/full: No space left on device\n"},
        {hub, {"--trace", "missing/t", std::to_string(free_port())},
         "Could not open trace file missing/t: No such file or directory\n"},
        {hub, {"--trace", "/dev/full", std::to_string(free_port()), "3", "0", "m"},
         "PORT\nCould not write trace file /dev/full: No space left on device\n"},
        {tap, {"--trace"}, "Invalid trace file: ''\n"},
        {tap, {"--trace", "", port, host}, "Invalid trace file: ''\n"},
    };
    for (const auto& c : cases) {
        const Process p = run(c.binary, c.args, dir.path);
        std::string out = c.out;
        if (out.rfind("PORT\n", 0) == 0) out = c.args[2] + out.substr(4);
        EXPECT_EQ(p.out, out);
        EXPECT_EQ(p.exit_status, c.out.rfind("Invalid", 0) == 0 ? 2 : 1) << c.out;
    }
    EXPECT_FALSE(server.receive(300).has_value()) << "nothing may be sent";
    EXPECT_FALSE(file_exists(dir.file("clientlogup.txt")));
    EXPECT_FALSE(file_exists(dir.file("clientlogdown.txt")));
    EXPECT_FALSE(file_exists(dir.file("serverlogup.txt")));
}

// A trace is opened only once the log is this run's, and emptied only
// once the trace is too: a trace that is a log of this folder (by any
// path) or that another run holds is refused, and every file is left byte
// for byte as it was, with nothing sent.
TEST_F(Trace, ATraceNeverDestroysALogOrAnotherRunsTrace) {
    Peer server;
    const std::string port = std::to_string(server.port);
    // Two earlier uploads and a download record to keep.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run(tap, {port, "127.0.0.1", "2", "0", "x"}, dir.path).exit_status, 0);
    while (server.receive(300)) {
    }
    std::ofstream(dir.file("clientlogdown.txt"), std::ios::binary) << "Downloading\r\nearlier record\r\n";
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("clientlogup.txt", dir.file("link.trace").c_str()), 0);
    ASSERT_EQ(link(dir.file("clientlogup.txt").c_str(), dir.file("hard.trace").c_str()), 0);
    const std::string up = read_file(dir.file("clientlogup.txt"));
    const std::string down = read_file(dir.file("clientlogdown.txt"));
    const struct {
        std::string trace;
        std::vector<std::string> args;  // after the trace option
        std::string reason;
    } cases[] = {
        {"clientlogup.txt", {port, "127.0.0.1", "3", "1", "x"}, "it is the log file clientlogup.txt"},
        {"sub/../clientlogup.txt", {port, "127.0.0.1", "3", "1", "x"}, "it is the log file clientlogup.txt"},
        {"link.trace", {port, "127.0.0.1", "3", "1", "x"}, "it is the log file clientlogup.txt"},
        {"hard.trace", {port, "127.0.0.1", "3", "1", "x"}, "it is the log file clientlogup.txt"},
        {dir.file("clientlogup.txt"), {port, "127.0.0.1"}, "it is the log file clientlogup.txt"},
        {"clientlogdown.txt", {port, "127.0.0.1", "3", "1", "x"}, "it is the log file clientlogdown.txt"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--trace", c.trace};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Process p = run(tap, args, dir.path);
        EXPECT_EQ(p.out, "Could not open trace file " + c.trace + ": " + c.reason + "\n");
        EXPECT_EQ(p.exit_status, 1) << c.trace;
        EXPECT_EQ(read_file(dir.file("clientlogup.txt")), up) << c.trace;
        EXPECT_EQ(read_file(dir.file("clientlogdown.txt")), down) << c.trace;
    }
    EXPECT_FALSE(server.receive(300).has_value()) << "nothing may be sent";

    // A live upload server traces to live.trace and logs to serverlogup.txt;
    // a second run naming either as its trace is refused and changes
    // neither, and the first run's records come out whole.
    const std::uint16_t hub_port = free_port();
    Process live = start(hub, {"--trace", "live.trace", std::to_string(hub_port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(hub_port, 20000));
    const double deadline = now_ms() + 5000;
    while (read_file(dir.file("live.trace")).find('\n') == std::string::npos && now_ms() < deadline)
        usleep(10000);
    const std::string live_trace = read_file(dir.file("live.trace"));
    const std::string live_log = read_file(dir.file("serverlogup.txt"));
    for (const std::string& taken : {std::string("live.trace"), std::string("serverlogup.txt")}) {
        const Process p = run(tap, {"--trace", taken, port, "127.0.0.1", "3", "1", "x"}, dir.path);
        EXPECT_EQ(p.out, "Could not open trace file " + taken + ": " +
                             (taken == "live.trace" ? "in use by another run" : "it is the log file serverlogup.txt") +
                             "\n");
        EXPECT_EQ(p.exit_status, 1);
    }
    const Process second_hub = run(hub, {"--trace", "live.trace", std::to_string(free_port()), "3", "0", "m"},
                                   dir.path);
    EXPECT_EQ(second_hub.exit_status, 1);
    EXPECT_NE(second_hub.out.find("Could not open trace file live.trace: in use by another run\n"),
              std::string::npos) << second_hub.out;
    EXPECT_EQ(read_file(dir.file("live.trace")), live_trace);
    EXPECT_EQ(read_file(dir.file("serverlogup.txt")), live_log);
    EXPECT_FALSE(file_exists(dir.file("serverlogdown.txt"))) << "the refused run's own new log is not left behind";
    EXPECT_FALSE(server.receive(300).has_value()) << "nothing may be sent";
    Peer client;
    client.send(hub_port, with_nul("a\r\n"));
    client.send(hub_port, with_nul("THE END\r\n"));
    finish(live, 10000);
    EXPECT_EQ(live.exit_status, 0) << live.out;
    const TraceFile t = read_trace(dir.file("live.trace"));
    EXPECT_EQ(sequence(t), "rP1 rE1");
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line +
                            "Delay times: \r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 1 \r\nBytes Received: 4 \r\n"));

    // A device is no one run's: two runs may trace to /dev/null at once.
    TempDir other;
    Process null_hub, null_tap;
    run_pair(other.path, hub_port, {"--trace", "/dev/null", std::to_string(hub_port)},
             {"--trace", "/dev/null", std::to_string(hub_port), "127.0.0.1", "2", "0", "x"}, null_hub, null_tap);
}

// Traces under the logs' default names are found beside them and their
// figures, in microseconds, follow the logs'; named traces are read alone.
TEST_F(Trace, PulsereportReadsTheTracesBesideTheLogs) {
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    Process server, client;
    ASSERT_NO_FATAL_FAILURE(run_pair(dir.path, port, {"--trace", "serverlogup.trace", std::to_string(port)},
                                     {"--trace", "clientlogup.trace", std::to_string(port), host, "20", "1", "hello"},
                                     server, client));

    const Process text = run(report, {"--dir", dir.path}, dir.path);
    EXPECT_EQ(text.exit_status, 0) << text.err;
    const std::size_t ms = text.out.find("Upload (pulsetap to pulsehub)");
    const std::size_t us = text.out.find("Trace of the upload (pulsetap to pulsehub), in microseconds");
    ASSERT_NE(ms, std::string::npos) << text.out;
    ASSERT_NE(us, std::string::npos) << text.out;
    EXPECT_LT(ms, us);
    EXPECT_NE(text.out.find("spacing (us)", us), std::string::npos) << text.out;

    const Process json_run = run(report, {"--json", "--dir", dir.path}, dir.path);
    ASSERT_EQ(json_run.exit_status, 0) << json_run.err;
    const auto j = nlohmann::json::parse(json_run.out);
    ASSERT_EQ(j["measurements"].size(), 1u);
    ASSERT_EQ(j["traces"].size(), 1u);
    const auto& t = j["traces"][0];
    EXPECT_EQ(t["sender"]["datagrams"], 20);
    EXPECT_EQ(t["receiver"]["datagrams"], 20);
    EXPECT_EQ(t["receiver"]["bytes"], j["measurements"][0]["receiver"]["bytes"]);
    EXPECT_EQ(t["delay_variation"]["alignment"], "exact");
    EXPECT_EQ(t["delay_variation"]["d_us"]["count"], 19);
    // Paced 1 ms apart: the microsecond spacing lies near 1000, which the
    // whole milliseconds cannot tell.
    EXPECT_GT(t["sender"]["spacing_us"]["median"].get<double>(), 900.0);
    EXPECT_LT(t["sender"]["spacing_us"]["median"].get<double>(), 5000.0);

    // An earlier record is not what the traces hold: no trace figures.
    const Process earlier = run(report, {"--record", "1", "--json", "--dir", dir.path}, dir.path);
    EXPECT_EQ(nlohmann::json::parse(earlier.out).count("traces"), 0u) << earlier.out;

    // The traces alone, in either order, with their picture; the two go
    // together.
    const Process alone = run(report, {"--trace-sender", "serverlogup.trace", "--trace-receiver",
                                       "clientlogup.trace", "--svg", "p.svg"}, dir.path);
    EXPECT_EQ(alone.exit_status, 0) << alone.err;
    EXPECT_EQ(alone.out.find("Upload (pulsetap"), std::string::npos) << "no log was given";
    EXPECT_EQ(alone.out.rfind("Trace of the upload", 0), 0u) << alone.out;
    const std::string svg = read_file(dir.file("p.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("Delay (us)"), std::string::npos);
    // With --dir the logs of that folder come first.
    const Process with_dir = run(report, {"--dir", dir.path, "--trace-sender", "clientlogup.trace",
                                          "--trace-receiver", "serverlogup.trace"}, dir.path);
    EXPECT_EQ(with_dir.exit_status, 0) << with_dir.err;
    EXPECT_LT(with_dir.out.find("Upload (pulsetap"), with_dir.out.find("Trace of the upload")) << with_dir.out;
    EXPECT_NE(with_dir.out.find("Trace of the upload"), std::string::npos) << with_dir.out;
    const Process half = run(report, {"--trace-sender", "clientlogup.trace"}, dir.path);
    EXPECT_EQ(half.exit_status, 2) << half.err;
    const Process over = run(report, {"--trace-sender", "clientlogup.trace", "--trace-receiver",
                                      "serverlogup.trace", "--svg", "serverlogup.trace"}, dir.path);
    EXPECT_EQ(over.exit_status, 2) << over.err;
    EXPECT_EQ(read_file(dir.file("serverlogup.trace")).rfind("pulsetrace 1 ", 0), 0u) << "the trace is left as it was";
}

}  // namespace
