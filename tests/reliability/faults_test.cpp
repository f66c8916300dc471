// Faults the two programs must survive with their own message, the right
// exit status and no record lost: a host name that resolves nowhere, a
// client port that cannot be had, logs that cannot be written at the start
// or in the middle of a run, oversized datagrams, interrupts at every point
// where a run can wait, and end markers that never arrive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "programs.h"

namespace {

using namespace testing_support;
using namespace reliability;

using Faults = LoopbackTest;

// Every program mode, with the port it is given. The clients are pointed at
// `server_port`, where the test can watch for anything they send.
struct Mode {
    std::string name;
    std::string binary;
    std::string log;
    std::vector<std::string> args;
};

std::vector<Mode> modes(std::uint16_t own_port, std::uint16_t server_port) {
    const std::string own = std::to_string(own_port), server = std::to_string(server_port);
    return {
        {"hub download", hub, "serverlogdown.txt", {own, "3", "1", "m"}},
        {"hub upload", hub, "serverlogup.txt", {own}},
        {"tap download", tap, "clientlogdown.txt", {server, "127.0.0.1"}},
        {"tap upload", tap, "clientlogup.txt", {server, "127.0.0.1", "3", "0", "m"}},
    };
}

// The port echo comes first in download mode, whatever happens next.
std::string echo(const Mode& m) { return m.name == "hub download" ? m.args[0] + "\n" : ""; }

TEST_F(Faults, AHostNameThatResolvesNowhereStopsEveryModeAtSetUp) {
    if (geteuid() != 0) GTEST_SKIP() << "a host name of its own needs root (a UTS namespace)";
    Launch nowhere;
    // .invalid never resolves; the fresh network namespace keeps any DNS
    // query on the machine (it has no route, so it fails at once).
    nowhere.host_name = "pulse-nowhere.invalid";
    Peer watcher;
    for (const Mode& m : modes(free_port(), watcher.port)) {
        TempDir here;
        Process p = start(m.binary, m.args, here.path, nowhere);
        finish(p, 20000);
        EXPECT_FALSE(p.timed_out) << m.name;
        EXPECT_EQ(p.out, echo(m) + "Could not get host name.\n") << m.name;
        EXPECT_EQ(p.exit_status, 1) << m.name;
        EXPECT_EQ(p.err, "") << m.name;
        if (m.name == "hub upload") {
            // Upload mode opens its log before the endpoint, by design.
            EXPECT_TRUE(matches(read_file(here.file(m.log)), "Uploading:\r\n" + time_line));
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(here.path)) << m.name << ": nothing left behind";
        }
    }
}

TEST_F(Faults, AClientWithNoFreePortGivesItsBindMessage) {
    // The client binds port 0, so a held port alone cannot make its bind
    // fail; a private network namespace whose ephemeral range is one port
    // that the test holds can.
    PrivateNetwork net;
    if (!net.active) GTEST_SKIP() << "needs root for a private network namespace";
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40000\n";
    }
    Peer holder(40000);
    for (const Mode& m : modes(0, 9)) {
        if (m.binary != tap) continue;
        TempDir here;
        Process p = run(m.binary, m.args, here.path);
        EXPECT_EQ(p.out, "Cannot bind address to socket.\n") << m.name;
        EXPECT_EQ(p.exit_status, 1) << m.name;
        EXPECT_TRUE(std::filesystem::is_empty(here.path)) << m.name << ": the log comes after the bind";
    }
}

// A log that cannot be written is found before anything is sent, in every
// mode, and named with the system's reason.
TEST_F(Faults, ALogThatCannotBeWrittenStopsEveryModeBeforeItSends) {
    enum Kind { folder, full, locked };
    const char* reason[] = {"Is a directory", "No space left on device", "Permission denied"};
    for (const Kind kind : {folder, full, locked}) {
        for (const Mode& m : modes(free_port(), 0)) {
            TempDir here;
            Peer server;  // the clients' destination: it must hear nothing
            Mode mode = m;
            if (mode.binary == tap) mode.args[0] = std::to_string(server.port);
            Launch how;
            if (kind == folder) {
                ASSERT_EQ(mkdir(here.file(m.log).c_str(), 0755), 0);
            }
            if (kind == full) {
                ASSERT_EQ(symlink("/dev/full", here.file(m.log).c_str()), 0);
            }
            if (kind == locked) {
                chmod(here.path.c_str(), 0555);
                how.file_permissions = true;  // root would write anywhere
            }
            Process p = start(mode.binary, mode.args, here.path, how);
            finish(p, 10000);
            const std::string what = m.name + " / " + reason[kind];
            const std::string verb = kind == full ? "write" : "open";
            EXPECT_EQ(p.out, echo(mode) + "Could not " + verb + " log file " + m.log + ": " + reason[kind] + "\n")
                << what;
            EXPECT_EQ(p.exit_status, 1) << what;
            EXPECT_FALSE(server.receive(kind == locked ? 100 : 0).has_value()) << what << ": nothing may be sent";
        }
    }
}

// A log that reaches the file-size limit in the middle of a run: the run
// stops with the log-failure message at once, keeps what fitted, and the
// sender sends nothing more (no end markers: the record is not complete).
TEST_F(Faults, ALogThatFillsUpInTheMiddleOfARunStopsIt) {
    const long limit = 4096;
    Launch limited;
    limited.file_size_limit = limit;

    // Send run: the client's own log fills up.
    {
        Peer server;
        Process client = start(tap, {std::to_string(server.port), "127.0.0.1", "200000", "0", "m"},
                                dir.path, limited);
        finish(client, 30000);
        EXPECT_EQ(client.term_signal, 0) << "killed by signal " << client.term_signal;
        EXPECT_EQ(client.out, "Could not write log file clientlogup.txt: File too large\n");
        EXPECT_EQ(client.exit_status, 1);
        const std::string record = read_file(dir.file("clientlogup.txt"));
        EXPECT_EQ(record.size(), static_cast<std::size_t>(limit));
        const std::string head = client_header("Uploading") + time_line + "Delay Times: ";
        const std::size_t delays_at = record.find("Delay Times: ") + 13;
        EXPECT_TRUE(matches(record.substr(0, delays_at), head));
        EXPECT_EQ(record.find_first_not_of("0123456789 ", delays_at), std::string::npos)
            << "only delay values after the header";
        int payloads = 0, markers = 0;
        while (auto d = server.receive(300)) (d->bytes == end_marker_bytes ? markers : payloads)++;
        EXPECT_EQ(markers, 0);
        EXPECT_GT(payloads, 0);
        EXPECT_LT(payloads, 200000);
    }
    // Receive run: the upload server's log fills up while a client streams.
    {
        TempDir here;
        const std::uint16_t port = free_port();
        Process server = start(hub, {std::to_string(port)}, here.path, limited);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Process client = run(tap, {std::to_string(port), "127.0.0.1", "200000", "0", "m"}, here.path, 60000);
        finish(server, 10000);
        EXPECT_EQ(server.term_signal, 0) << "killed by signal " << server.term_signal;
        EXPECT_EQ(server.out, "Could not write log file serverlogup.txt: File too large\n");
        EXPECT_EQ(server.exit_status, 1);
        EXPECT_EQ(read_file(here.file("serverlogup.txt")).size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(client.exit_status, 0) << "the sender is not the one that failed";
    }
}

// Oversized datagrams at the receive points not covered with the program
// tests: the download server's wait for the start request, and the middle
// of a client's download.
TEST_F(Faults, ADatagramOverTheBufferEndsAnyReceiveWithItsRecordKept) {
    {
        const std::uint16_t port = free_port();
        Process server = start(hub, {std::to_string(port), "3", "1", "m"}, dir.path);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Peer client;
        client.send(port, std::string(4097, 's'));
        finish(server, 10000);
        EXPECT_EQ(server.out, std::to_string(port) + "\nCould not receive datagram.\n");
        EXPECT_EQ(server.exit_status, 1);
        EXPECT_EQ(read_file(dir.file("serverlogdown.txt")), "Downloading: \r\n");
        EXPECT_FALSE(client.receive(200).has_value());
    }
    {
        Peer server;
        Process client = start(tap, {std::to_string(server.port), "127.0.0.1"}, dir.path);
        auto request = server.receive(20000);
        ASSERT_TRUE(request.has_value());
        for (const std::string& d : {with_nul("a\r\n"), with_nul("b\r\n"), std::string(65000, 'z'),
                                     end_marker_bytes})
            server.send(request->from_port, d);
        finish(client, 10000);
        EXPECT_EQ(client.out, "Could not receive datagram.\n");
        EXPECT_EQ(client.exit_status, 1);
        EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                            client_header("Downloading") + time_line + "Delay times: [0-9]+ "))
            << read_file(dir.file("clientlogdown.txt"));
    }
}

// ---------------------------------------------------------------------------
// Interrupts: every point where a run waits, times every signal that would
// end the process by default without a word (SIGPIPE and SIGXFSZ are
// ignored instead, SIGKILL cannot be caught: records_test.cpp).

struct StopSignal {
    int number;
    const char* name;
};
const StopSignal stop_signals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},     {SIGPOLL, "SIGPOLL"},     {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"},
};
void PrintTo(const StopSignal& s, std::ostream* out) { *out << s.name; }

enum class Point {
    server_waits_for_start,
    upload_server_waits_for_first,
    download_client_waits_for_first,
    middle_of_receive_run,
    middle_of_client_send_run,
    middle_of_server_send_run,
    end_marker_burst,
};

struct Interrupted {
    Process program;
    std::uint16_t port = 0;     // the program's own port, free again after the stop
    std::string log;
    std::string record;         // pattern of the whole log file
    std::string out;
    int markers_seen = 0;
};

// Starts the program and brings it to `point`, with `peer` as its other end
// and `options` before its arguments.
Interrupted bring_to(Point point, const TempDir& dir, Peer& peer,
                     const std::vector<std::string>& options = {}) {
    Interrupted r;
    const std::string peer_port = std::to_string(peer.port);
    auto start = [&](const std::string& binary, std::vector<std::string> args, const std::string& cwd) {
        args.insert(args.begin(), options.begin(), options.end());
        return testing_support::start(binary, args, cwd);
    };
    auto hub_at = [&](std::vector<std::string> args) {
        r.port = free_port();
        args.insert(args.begin(), std::to_string(r.port));
        r.program = start(hub, args, dir.path);
        EXPECT_TRUE(wait_for_bound_port(r.port, 20000));
    };
    auto next_from_program = [&]() {
        auto d = peer.receive(20000);
        EXPECT_TRUE(d.has_value());
        if (d) r.port = d->from_port;
        return d;
    };
    switch (point) {
    case Point::server_waits_for_start:
        hub_at({"3", "1", "m"});
        r.log = "serverlogdown.txt";
        r.record = "Downloading: \r\n";
        r.out = std::to_string(r.port) + "\n";
        // The header is flushed once the log is open, just before the wait;
        // the port echo reaches a pipe at once, not at the end.
        EXPECT_TRUE(wait_for_file(dir.file(r.log), r.record, 20000));
        EXPECT_TRUE(wait_for_output(r.program, r.out, 20000));
        break;
    case Point::upload_server_waits_for_first:
        hub_at({});
        r.log = "serverlogup.txt";
        r.record = "Uploading:\r\n" + time_line;
        break;
    case Point::download_client_waits_for_first:
        r.program = start(tap, {peer_port, "127.0.0.1"}, dir.path);
        next_from_program();  // the start request
        r.log = "clientlogdown.txt";
        r.record = client_header("Downloading") + time_line;
        break;
    case Point::middle_of_receive_run:
        hub_at({});
        for (int i = 0; i < 3; ++i) peer.send(r.port, with_nul("p\r\n"));
        // Once the queue is empty all three are taken, and a taken datagram
        // is always logged before the stop is looked at.
        EXPECT_TRUE(wait_for_empty_queue(r.port, 20000));
        r.log = "serverlogup.txt";
        r.record = "Uploading:\r\n" + time_line + "Delay times: " + delays(2);
        break;
    case Point::middle_of_client_send_run:
        // The stop lands in the 1.5 s pause before the second payload.
        r.program = start(tap, {peer_port, "127.0.0.1", "3", "1500", "m"}, dir.path);
        next_from_program();
        r.log = "clientlogup.txt";
        r.record = client_header("Uploading") + time_line + "Delay Times: " + delays(1);
        break;
    case Point::middle_of_server_send_run: {
        hub_at({"3", "1500", "m"});
        const std::uint16_t server_port = r.port;
        peer.send(server_port, with_nul("START\r\n"));
        next_from_program();
        r.port = server_port;
        r.log = "serverlogdown.txt";
        r.record = "Downloading: \r\n" + time_line + "Delay Times: " + delays(1);
        r.out = std::to_string(server_port) + "\n";
        break;
    }
    case Point::end_marker_burst:
        r.program = start(tap, {peer_port, "127.0.0.1", "2", "0", "m"}, dir.path);
        next_from_program();
        next_from_program();
        if (auto d = next_from_program()) {
            EXPECT_EQ(d->bytes, end_marker_bytes);
        }
        r.markers_seen = 1;
        r.log = "clientlogup.txt";
        // The summary follows the burst, so a stop within it leaves none.
        r.record = client_header("Uploading") + time_line + "Delay Times: " + delays(2);
        break;
    }
    return r;
}

// The trace of an interrupted run in a FIFO: opened for reading before the
// run, read only after it.
struct TraceFifo {
    int reader = -1;
    explicit TraceFifo(const std::string& path) : reader(open_unread_fifo(path)) {
        EXPECT_GE(reader, 0);
    }
    ~TraceFifo() {
        if (reader >= 0) close(reader);
    }
    TraceFifo(const TraceFifo&) = delete;
    TraceFifo& operator=(const TraceFifo&) = delete;
    std::string read_all() const {
        std::string text;
        char buf[65536];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
};

class Interrupts : public Faults,
                   public ::testing::WithParamInterface<std::tuple<Point, StopSignal, bool>> {};

TEST_P(Interrupts, KeepTheRecordSoFarAndFreeThePort) {
    const auto [point, stop, traced] = GetParam();
    const int signo = stop.number;
    Peer peer;
    // Traced: the trace is a FIFO whose reader reads nothing until the run
    // has ended, and the stop treats it like the log.
    std::optional<TraceFifo> fifo;
    std::vector<std::string> options;
    if (traced) {
        fifo.emplace(dir.file("t.fifo"));
        options = {"--trace", "t.fifo"};
    }
    Interrupted r = bring_to(point, dir, peer, options);
    if (HasFailure()) {
        signal_process(r.program, SIGKILL);
        finish(r.program, 15000);
        return;
    }
    signal_process(r.program, signo);
    finish(r.program, 15000);
    if (traced) {
        const std::string trace = fifo->read_all();
        EXPECT_EQ(trace.rfind("pulsetrace 1 program=", 0), 0u) << trace.substr(0, 100);
        EXPECT_TRUE(matches(trace, "([\\s\\S]*\n)?end realtime_minus_clock_ns=-?[0-9]+\n")) << trace;
    }
    EXPECT_FALSE(r.program.timed_out) << "the stop must cut any wait short";
    EXPECT_EQ(r.program.exit_status, 128 + signo);
    EXPECT_EQ(r.program.out, r.out);
    EXPECT_EQ(r.program.err, "");
    const std::string record = read_file(dir.file(r.log));
    EXPECT_TRUE(matches(record, r.record)) << record;
    // Nothing is sent after the stop: no further payload, no full burst.
    int payloads = 0, markers = r.markers_seen;
    while (auto d = peer.receive(200)) (d->bytes == end_marker_bytes ? markers : payloads)++;
    EXPECT_EQ(payloads, 0);
    EXPECT_LT(markers, 100);
    // The port is free at once: nothing lingers once the process is gone.
    EXPECT_NO_THROW(Peer again(r.port)) << "port " << r.port;
}

std::string point_name(const ::testing::TestParamInfo<std::tuple<Point, StopSignal, bool>>& info) {
    static const char* names[] = {"ServerWaitsForStart",     "UploadServerWaitsForFirst",
                                  "DownloadClientWaitsForFirst", "MiddleOfReceiveRun",
                                  "MiddleOfClientSendRun",   "MiddleOfServerSendRun",
                                  "EndMarkerBurst"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" +
           std::get<1>(info.param).name + (std::get<2>(info.param) ? "_TraceFifo" : "");
}

INSTANTIATE_TEST_SUITE_P(AtEveryWait, Interrupts,
                         ::testing::Combine(::testing::Values(Point::server_waits_for_start,
                                                              Point::upload_server_waits_for_first,
                                                              Point::download_client_waits_for_first,
                                                              Point::middle_of_receive_run,
                                                              Point::middle_of_client_send_run,
                                                              Point::middle_of_server_send_run,
                                                              Point::end_marker_burst),
#ifdef PULSE_MEMCHECK
                                            // Under memcheck the exit paths are what
                                            // matter, and they are one for all signals.
                                            ::testing::Values(stop_signals[1], stop_signals[6]),
#else
                                            ::testing::ValuesIn(stop_signals),
#endif
                                            ::testing::Bool()),
                         point_name);

// Waits the resolver cannot be woken from or that a write makes: one
// interrupt still ends them at once, and the status says whether the record
// was kept.

TEST_F(Faults, AnInterruptEndsASlowHostNameLookupAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a name server of its own needs root (namespaces)";
    TempDir conf;
    // A name with a dot, so that the resolver asks the name server as is;
    // two tries of 30 s, which the interrupt must cut short.
    std::ofstream(conf.file("resolv.conf")) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
    Launch slow;
    slow.host_name = "pulse-slow.test";
    slow.silent_resolver_conf = conf.file("resolv.conf");
    Peer watcher;
    for (const Mode& m : modes(free_port(), watcher.port)) {
        TempDir here;
        const double begun = now_ms();
        Process p = start(m.binary, m.args, here.path, slow);
        // Nothing before the lookup waits: the first sleep is the lookup's.
        EXPECT_TRUE(wait_until_sleeping(p, 20000)) << m.name << ": waiting for the name server";
        signal_process(p, SIGINT);
        finish(p, 15000);
        EXPECT_FALSE(p.timed_out) << m.name;
        EXPECT_LT(now_ms() - begun, 25000) << m.name << ": not after the lookup's 30 s";
        EXPECT_EQ(p.exit_status, 130) << m.name;
        EXPECT_EQ(p.out, echo(m)) << m.name;
        if (m.name == "hub upload") {
            EXPECT_TRUE(matches(read_file(here.file(m.log)), "Uploading:\r\n" + time_line));
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(here.path)) << m.name << ": the log comes after the lookup";
        }
    }
}

// A log that is a FIFO without a reader: opening it waits, and one
// interrupt ends the run, which has recorded nothing yet.
TEST_F(Faults, AnInterruptEndsTheWaitForALogFifosReader) {
    for (const Mode& m : modes(free_port(), 0)) {
        TempDir here;
        Peer server;  // the clients' destination: it must hear nothing
        Mode mode = m;
        if (mode.binary == tap) mode.args[0] = std::to_string(server.port);
        ASSERT_EQ(mkfifo(here.file(m.log).c_str(), 0644), 0);
        Process p = start(mode.binary, mode.args, here.path);
        EXPECT_TRUE(wait_until_sleeping(p, 20000)) << m.name << ": waiting for a reader";
        signal_process(p, SIGINT);
        finish(p, 15000);
        EXPECT_FALSE(p.timed_out) << m.name << ": one interrupt is enough";
        EXPECT_EQ(p.exit_status, 130) << m.name;
        EXPECT_EQ(p.out, echo(mode)) << m.name;
        EXPECT_FALSE(server.receive(0).has_value()) << m.name;
    }
}

// A log FIFO whose reader never reads: the writes fill the pipe and wait.
// One interrupt ends the run, and since the record could not be written,
// the run says so with status 1 instead of passing for a kept record.
TEST_F(Faults, AnInterruptedRunWhoseRecordCannotBeWrittenSaysSo) {
    const std::uint16_t port = free_port();
    const int reader = open_unread_fifo(dir.file("serverlogup.txt"));
    ASSERT_GE(reader, 0);
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // About 100 KB of delays, more than the pipe holds.
    Process client = start(tap, {std::to_string(port), "127.0.0.1", "40000", "0", "m"}, dir.path);
    ASSERT_EQ(wait_until_writing_a_full_pipe(server, 20000), "")
        << "the server should be stuck writing its log";

    signal_process(server, SIGINT);
    finish(server, 15000);
    EXPECT_FALSE(server.timed_out) << "one interrupt is enough";
    EXPECT_EQ(server.exit_status, 1);
    EXPECT_TRUE(matches(server.out, "Could not write log file serverlogup.txt: "
                                    "(Interrupted system call|Resource temporarily unavailable)\n"))
        << server.out;
    finish(client, 20000);
    close(reader);
}

// A trace FIFO is treated like the log at a stop: a wait for its reader
// ends as an interrupt, with nothing left behind; a write that waits for a
// reader that never reads ends at once, and the run says its trace was not
// written.
TEST_F(Faults, AnInterruptEndsEveryWaitOnATraceFifo) {
    for (const Mode& m : modes(free_port(), 0)) {
        TempDir here;
        Peer server;  // the clients' destination: it must hear nothing
        Mode mode = m;
        if (mode.binary == tap) mode.args[0] = std::to_string(server.port);
        mode.args.insert(mode.args.begin(), {"--trace", "t.fifo"});
        ASSERT_EQ(mkfifo(here.file("t.fifo").c_str(), 0644), 0);
        Process p = start(mode.binary, mode.args, here.path);
        EXPECT_TRUE(wait_until_sleeping(p, 20000)) << m.name << ": waiting for a reader";
        signal_process(p, SIGTERM);
        finish(p, 15000);
        EXPECT_FALSE(p.timed_out) << m.name << ": one interrupt is enough";
        EXPECT_EQ(p.exit_status, 143) << m.name;
        EXPECT_EQ(p.out, echo(m)) << m.name;
        EXPECT_FALSE(server.receive(0).has_value()) << m.name;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(here.path))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"t.fifo"}) << m.name << ": a log made for nothing";
    }

    // A reader that never reads: the trace fills the pipe and its write
    // waits; one interrupt ends the run, status 1 since the trace lost text.
    const int reader = open_unread_fifo(dir.file("t.fifo"));
    ASSERT_GE(reader, 0);
    Peer sink;
    Process client = start(tap, {"--trace", "t.fifo", std::to_string(sink.port), "127.0.0.1", "100000", "0", "m"},
                           dir.path);
    ASSERT_EQ(wait_until_writing_a_full_pipe(client, 20000), "")
        << "the client should be stuck writing its trace";
    signal_process(client, SIGTERM);
    finish(client, 15000);
    EXPECT_FALSE(client.timed_out) << "one interrupt is enough";
    EXPECT_EQ(client.exit_status, 1);
    EXPECT_TRUE(matches(client.out, "Could not write trace file t.fifo: "
                                    "(Interrupted system call|Resource temporarily unavailable)\n"))
        << client.out;
    EXPECT_TRUE(matches(read_file(dir.file("clientlogup.txt")),
                        client_header("Uploading") + time_line + "Delay Times: ([0-9]+ )+"))
        << "the log keeps its record so far";
    close(reader);
}

// ---------------------------------------------------------------------------
// Lost end markers: the receiver waits on, as designed, until stopped; the
// stop keeps every delay it logged.

TEST_F(Faults, AnUploadWhoseEndMarkersAreLostWaitsUntilStopped) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    MarkerEatingRelay relay(port);
    Process client = run(tap, {std::to_string(relay.client_side.port), "127.0.0.1", "20", "0", "m"},
                         dir.path);
    ASSERT_EQ(client.exit_status, 0);
    const double deadline = now_ms() + 5000;
    while (relay.markers_lost < 100 && now_ms() < deadline) usleep(10000);
    EXPECT_EQ(relay.markers_lost, 100);
    EXPECT_EQ(relay.forwarded, 20);
    ASSERT_TRUE(wait_for_empty_queue(port, 5000));
    EXPECT_TRUE(still_running(server)) << "a receive run has no time limit";

    signal_process(server, SIGINT);
    finish(server, 5000);
    EXPECT_EQ(server.exit_status, 130);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line + "Delay times: " + delays(19)))
        << read_file(dir.file("serverlogup.txt"));
}

TEST_F(Faults, ADownloadWhoseEndMarkersAreLostWaitsUntilStopped) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port), "20", "0", "m"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    MarkerEatingRelay relay(port);
    Process client = start(tap, {std::to_string(relay.client_side.port), "127.0.0.1"}, dir.path);
    finish(server, 10000);
    ASSERT_EQ(server.exit_status, 0) << "the server's burst is over";
    const double deadline = now_ms() + 5000;
    while (relay.markers_lost < 100 && now_ms() < deadline) usleep(10000);
    EXPECT_EQ(relay.markers_lost, 100);
    EXPECT_EQ(relay.forwarded, 21);  // the start request and the payloads
    usleep(300000);
    EXPECT_TRUE(still_running(client)) << "a receive run has no time limit";

    signal_process(client, SIGTERM);
    finish(client, 5000);
    EXPECT_EQ(client.exit_status, 143);
    EXPECT_EQ(client.out, "") << "Done only after an end marker";
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        client_header("Downloading") + time_line + "Delay times: " + delays(19)))
        << read_file(dir.file("clientlogdown.txt"));
}

}  // namespace
