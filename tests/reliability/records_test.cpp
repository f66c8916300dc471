// Records that survive what ends or disturbs a run from outside: a kill
// (SIGKILL loses at most about the last second), a second run on the same
// log (refused before it writes or sends), a record an earlier run cut off
// in the middle of a line, and a standard output that nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "programs.h"

namespace {

using namespace testing_support;
using namespace reliability;

using Records = LoopbackTest;

// The delay values after `line` ("Delay Times: " or "Delay times: ") up to
// the end of the file: -1 unless the file is `head` (a pattern), the line,
// and whole values each followed by one space, nothing else.
int delays_at_end(const std::string& record, const std::string& head, const std::string& line) {
    const std::size_t at = record.find(line);
    if (at == std::string::npos || !matches(record.substr(0, at), head)) return -1;
    int count = 0;
    std::size_t i = at + line.size();
    while (i < record.size()) {
        const std::size_t space = record.find(' ', i);
        if (space == std::string::npos || space == i ||
            record.find_first_not_of("0123456789", i) != space)
            return -1;
        ++count;
        i = space + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------
// SIGKILL: nothing can be saved at the moment of the kill, so the log must
// already hold all but about the last second. The bounds on timing are wide;
// the counts of what is in the file are exact.

TEST_F(Records, AKilledSenderHasAllButAboutTheLastSecondOnFile) {
    Peer server;
    Process client =
        start(tap, {std::to_string(server.port), "127.0.0.1", "1000000", "1", "m"}, dir.path);
    std::vector<double> arrivals;
    const double stop_at = now_ms() + 3500;
    while (now_ms() < stop_at)
        if (auto d = server.receive(100)) arrivals.push_back(d->at_ms);
    const double killed_at = now_ms();
    signal_process(client, SIGKILL);
    finish(client, 5000);
    EXPECT_EQ(client.term_signal, SIGKILL);
    while (auto d = server.receive(200)) arrivals.push_back(d->at_ms);

    const int logged = delays_at_end(read_file(dir.file("clientlogup.txt")),
                                     client_header("Uploading") + time_line, "Delay Times: ");
    ASSERT_GE(logged, 0) << read_file(dir.file("clientlogup.txt"));
    // A delay is logged after its datagram went out, and handed to the file
    // within about a second; two seconds leave room for a busy machine.
    std::size_t old = 0;
    for (const double at : arrivals) old += at < killed_at - 2000;
    EXPECT_LE(static_cast<std::size_t>(logged), arrivals.size());
    EXPECT_GE(static_cast<std::size_t>(logged), old) << arrivals.size() << " sent";
    EXPECT_GT(old, 0u);
}

TEST_F(Records, AKilledReceiverHasAllButAboutTheLastSecondOnFile) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer client;
    std::vector<double> sent;
    const double stop_at = now_ms() + 3500;
    while (now_ms() < stop_at) {
        client.send(port, with_nul("p\r\n"));
        sent.push_back(now_ms());
        usleep(1000);
    }
    const double killed_at = now_ms();
    signal_process(server, SIGKILL);
    finish(server, 5000);
    EXPECT_EQ(server.term_signal, SIGKILL);

    const int logged = delays_at_end(read_file(dir.file("serverlogup.txt")),
                                     "Uploading:\r\n" + time_line, "Delay times: ");
    ASSERT_GE(logged, 0) << read_file(dir.file("serverlogup.txt"));
    std::size_t old = 0;
    for (const double at : sent) old += at < killed_at - 2000;
    // No delay for the first datagram.
    ASSERT_GT(old, 0u);
    EXPECT_LE(static_cast<std::size_t>(logged), sent.size() - 1);
    EXPECT_GE(static_cast<std::size_t>(logged), old - 1) << sent.size() << " sent";
}

// In a lull the text does not wait for the next datagram or the end of the
// pause: both ends have every delay on file while they still wait.
TEST_F(Records, ALullHandsEveryDelayToTheFileWithinAboutASecond) {
    // Receiver: 50 datagrams, then nothing (its end markers never come).
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer client;
    for (int i = 0; i < 50; ++i) client.send(port, with_nul("p\r\n"));
    ASSERT_TRUE(wait_for_empty_queue(port, 20000));
    // Sender: 4 s before each payload; the file is looked at in the second
    // pause.
    Peer far_end;
    Process sender =
        start(tap, {std::to_string(far_end.port), "127.0.0.1", "3", "4000", "m"}, dir.path);
    const std::string up = dir.file("clientlogup.txt");
    const std::string up_head = client_header("Uploading") + time_line;
    const std::string down = dir.file("serverlogup.txt");
    const std::string down_head = "Uploading:\r\n" + time_line;
    const double deadline = now_ms() + 7500;
    while ((delays_at_end(read_file(down), down_head, "Delay times: ") != 49 ||
            delays_at_end(read_file(up), up_head, "Delay Times: ") != 1) &&
           now_ms() < deadline)
        usleep(20000);
    EXPECT_TRUE(still_running(server));
    EXPECT_TRUE(still_running(sender));
    signal_process(server, SIGKILL);
    signal_process(sender, SIGKILL);
    finish(server, 5000);
    finish(sender, 5000);
    EXPECT_EQ(delays_at_end(read_file(down), down_head, "Delay times: "), 49) << read_file(down);
    EXPECT_EQ(delays_at_end(read_file(up), up_head, "Delay Times: "), 1) << read_file(up);
}

// The hand-off before a pause that lasts nearly the whole second: at a
// 900 ms pause each delay is on file before the next datagram is sent, not
// only a second after the previous hand-off.
TEST_F(Records, AtALongPauseEachDelayIsOnFileBeforeTheNextSend) {
    Peer server;
    Process client = start(tap, {std::to_string(server.port), "127.0.0.1", "4", "900", "m"}, dir.path);
    const std::string log = dir.file("clientlogup.txt");
    const std::string head = client_header("Uploading") + time_line;
    for (int sent = 1; sent <= 4; ++sent) {
        auto d = server.receive(20000);
        ASSERT_TRUE(d.has_value()) << sent;
        ASSERT_EQ(d->bytes, with_nul("m\r\n"));
        if (sent == 4) break;  // the burst's own second follows the last
        // Well inside the 900 ms before the next send.
        const double deadline = d->at_ms + 600;
        while (delays_at_end(read_file(log), head, "Delay Times: ") != sent && now_ms() < deadline)
            usleep(5000);
        EXPECT_EQ(delays_at_end(read_file(log), head, "Delay Times: "), sent) << read_file(log);
        EXPECT_FALSE(server.receive(0).has_value()) << "datagram " << sent + 1 << " came early";
    }
    finish(client, 20000);
    EXPECT_EQ(client.exit_status, 0);
}

// ---------------------------------------------------------------------------
// The console: closed, or a pipe nobody reads. A standard stream the
// program starts without is never taken by a log or a trace; a full one
// never holds the measurement or a stop.

TEST_F(Records, ClosedStandardStreamsNeverReachTheLogOrTheTrace) {
    const std::string host = host_address_text();
    const auto receive_record = [](int count, int bytes) {
        return "Uploading:\r\n" + time_line + "Delay times: " + delays(count - 1) +
               "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: " + std::to_string(count) +
               " \r\nBytes Received: " + std::to_string(bytes) + " \r\n";
    };
    // --verbose with standard error closed: its lines go nowhere, not into
    // the upload server's log.
    for (const std::vector<int>& closed : {std::vector<int>{2}, {0, 1, 2}}) {
        TempDir here;
        const std::uint16_t port = free_port();
        Launch how;
        how.closed = closed;
        Process server = start(hub, {"-v", "-b", host, std::to_string(port)}, here.path, how);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Peer client;
        client.send(port, with_nul("a\r\n"));
        client.send(port, with_nul("b\r\n"));
        client.send(port, end_marker_bytes);
        finish(server, 10000);
        EXPECT_EQ(server.exit_status, 0) << closed.size();
        EXPECT_TRUE(matches(read_file(here.file("serverlogup.txt")), receive_record(2, 8)))
            << read_file(here.file("serverlogup.txt"));
    }
    // Standard output closed and the port taken: the bind message goes
    // nowhere, not into the log.
    {
        TempDir here;
        Peer holder;
        Launch how;
        how.closed = {1};
        Process server = start(hub, {std::to_string(holder.port)}, here.path, how);
        finish(server, 10000);
        EXPECT_EQ(server.exit_status, 1);
        EXPECT_TRUE(matches(read_file(here.file("serverlogup.txt")), "Uploading:\r\n" + time_line))
            << read_file(here.file("serverlogup.txt"));
    }
    // A traced client with --verbose and standard error closed: the trace
    // starts with its header, the log with its own.
    {
        TempDir here;
        Peer server;
        Launch how;
        how.closed = {2};
        Process client = start(tap, {"-v", "--trace", "t.trace", std::to_string(server.port), "127.0.0.1",
                                     "3", "0", "m"}, here.path, how);
        finish(client, 10000);
        EXPECT_EQ(client.exit_status, 0);
        EXPECT_EQ(read_file(here.file("t.trace")).rfind("pulsetrace 1 program=pulsetap ", 0), 0u)
            << read_file(here.file("t.trace")).substr(0, 200);
        EXPECT_TRUE(matches(read_file(here.file("clientlogup.txt")),
                            client_header("Uploading") + time_line + "Delay Times: " + delays(3) +
                                "\r\nElapsed Time: [0-9]+ ms\r\nDatagrams Sent: 3\r\nBytes Sent: 12\r\n"))
            << read_file(here.file("clientlogup.txt"));
    }
}

// pulsehub with `args` in `here`, its standard stream `stream` (1 or 2) a
// pipe filled to the brim before the start that nobody reads.
Process start_unread_hub(int stream, const std::vector<std::string>& args, const TempDir& here) {
    Launch how;
    how.full_stream = stream;
    return start(hub, args, here.path, how);
}

TEST_F(Records, AStandardErrorNobodyReadsNeverHoldsTheRunOrAStop) {
    const std::string host = host_address_text();
    // An upload of 500 datagrams to a server whose --verbose lines cannot
    // be written: every one is dropped, every datagram counted.
    {
        TempDir here;
        const std::uint16_t port = free_port();
        Process server = start_unread_hub(2, {"-v", "-b", host, std::to_string(port)}, here);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Process client = run(tap, {std::to_string(port), host, "500", "0", "m"}, here.path);
        EXPECT_EQ(client.exit_status, 0);
        finish(server, 10000);
        EXPECT_FALSE(server.timed_out) << "the server waited on its standard error";
        EXPECT_EQ(server.exit_status, 0);
        EXPECT_TRUE(matches(read_file(here.file("serverlogup.txt")),
                            "Uploading:\r\n" + time_line + "Delay times: " + delays(499) +
                                "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 500 \r\n"
                                "Bytes Received: 2000 \r\n"));
        // Only whole lines, if any: here none could be written.
        EXPECT_EQ(read_held(server, 5000), std::string(server.held_filler, 'f'));
    }
    // A stop while the lines cannot be written: at once, record kept.
    {
        TempDir here;
        const std::uint16_t port = free_port();
        Process server = start_unread_hub(2, {"-v", "-b", host, std::to_string(port)}, here);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Peer client;
        client.send(port, with_nul("a\r\n"));
        client.send(port, with_nul("b\r\n"));
        ASSERT_TRUE(wait_for_empty_queue(port, 20000));
        const double stopped_at = now_ms();
        signal_process(server, SIGTERM);
        finish(server, 10000);
        EXPECT_LT(now_ms() - stopped_at, 3000) << "the stop waited";
        EXPECT_EQ(server.exit_status, 143);
        EXPECT_TRUE(matches(read_file(here.file("serverlogup.txt")),
                            "Uploading:\r\n" + time_line + "Delay times: [0-9]+ "))
            << read_file(here.file("serverlogup.txt"));
    }
}

TEST_F(Records, AStandardOutputNobodyReadsHoldsNeitherTheStreamNorAStop) {
    // The download server's echo cannot be written: it binds and streams
    // all the same, and the echo arrives, byte for byte, once the pipe is
    // read. A stop while it still waits ends the finished run with 128+N.
    for (const bool stop : {false, true}) {
        TempDir here;
        const std::uint16_t port = free_port();
        Process server = start_unread_hub(1, {std::to_string(port), "3", "0", "m"}, here);
        ASSERT_TRUE(wait_for_bound_port(port, 20000)) << "the echo held the server";
        Process client = run(tap, {std::to_string(port), "127.0.0.1"}, here.path);
        EXPECT_EQ(client.out, "Done");
        EXPECT_EQ(client.exit_status, 0);
        const std::string record = "Downloading: \r\n" + time_line + "Delay Times: " + delays(3) +
                                   "\r\nElapsed Time: [0-9]+ ms\r\nDatagrams Sent: 3\r\nBytes Sent: 12\r\n";
        const double deadline = now_ms() + 10000;
        while (!matches(read_file(here.file("serverlogdown.txt")), record) && now_ms() < deadline)
            usleep(20000);
        EXPECT_TRUE(matches(read_file(here.file("serverlogdown.txt")), record))
            << read_file(here.file("serverlogdown.txt"));
        std::string held;
        if (stop) {
            EXPECT_TRUE(still_running(server)) << "the echo is still to be written";
            signal_process(server, SIGTERM);
            finish(server, 10000);
            EXPECT_EQ(server.exit_status, 143);
            held = read_held(server, 5000);
            EXPECT_EQ(held, std::string(server.held_filler, 'f')) << "a stop does not wait for it";
        } else {
            held = read_held(server, 10000);
            finish(server, 10000);
            EXPECT_EQ(server.exit_status, 0);
            EXPECT_EQ(held, std::string(server.held_filler, 'f') + std::to_string(port) + "\n");
        }
    }
}

// ---------------------------------------------------------------------------
// One log, one run at a time.

struct Mode {
    std::string name;
    std::string binary;
    std::string log;
    std::vector<std::string> args;
};

TEST_F(Records, ALogThatAnotherRunHoldsIsRefusedBeforeAnythingIsWrittenOrSent) {
    Peer server;  // the clients' destination: it must hear nothing
    const std::uint16_t own = free_port();
    const std::string to = std::to_string(server.port);
    const Mode modes[] = {
        {"hub download", hub, "serverlogdown.txt", {std::to_string(own), "3", "0", "m"}},
        {"hub upload", hub, "serverlogup.txt", {std::to_string(own)}},
        {"tap download", tap, "clientlogdown.txt", {to, "127.0.0.1"}},
        {"tap upload", tap, "clientlogup.txt", {to, "127.0.0.1", "3", "0", "m"}},
    };
    for (const Mode& m : modes) {
        TempDir here;
        const std::string earlier = "Uploading:\r\nBeginning Time: x\r\nDelay times: 1 ";
        std::ofstream(here.file(m.log), std::ios::binary) << earlier;
        // The test stands in for the other run.
        const int held = open(here.file(m.log).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        Process p = run(m.binary, m.args, here.path);
        const std::string echo = m.name == "hub download" ? m.args[0] + "\n" : "";
        EXPECT_EQ(p.out, echo + "Could not open log file " + m.log + ": in use by another run\n")
            << m.name;
        EXPECT_EQ(p.exit_status, 1) << m.name;
        EXPECT_EQ(read_file(here.file(m.log)), earlier) << m.name;
        EXPECT_FALSE(server.receive(0).has_value()) << m.name;
        close(held);
    }
}

TEST_F(Records, ASecondUploadServerInTheSameFolderLeavesTheFirstsRecordAlone) {
    const std::uint16_t port = free_port();
    Process first = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // Started by mistake on the busy port, and on another one.
    for (const std::uint16_t second_port : {port, free_port()}) {
        Process second = run(hub, {std::to_string(second_port)}, dir.path);
        EXPECT_EQ(second.out, "Could not open log file serverlogup.txt: in use by another run\n");
        EXPECT_EQ(second.exit_status, 1);
    }
    Peer client;
    client.send(port, with_nul("a\r\n"));
    client.send(port, with_nul("b\r\n"));
    client.send(port, end_marker_bytes);
    finish(first, 5000);
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line +
                            "Delay times: [0-9]+ \r\nElapsed Time: [0-9]+ ms \r\n"
                            "Datagrams received: 2 \r\nBytes Received: 8 \r\n"))
        << read_file(dir.file("serverlogup.txt"));
    // Released with the run: the next one appends as usual.
    Process third = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    client.send(port, end_marker_bytes);
    finish(third, 5000);
    EXPECT_EQ(third.exit_status, 0);
}

// ---------------------------------------------------------------------------
// A record cut off by the file-size limit in the middle of a number: the
// next run's header starts a line of its own.

TEST_F(Records, TheRecordAfterOneCutInTheMiddleOfALineStartsOnItsOwnLine) {
    Peer server;
    const std::string to = std::to_string(server.port);
    // Where the cut falls depends on the widths of the delays: a few limits
    // a byte apart find one inside a number.
    std::string cut;
    for (long limit = 1000; limit < 1010 && (cut.empty() || cut.back() == ' '); ++limit) {
        TempDir here;
        Launch limited;
        limited.file_size_limit = limit;
        Process p = start(tap, {to, "127.0.0.1", "100000", "0", "m"}, here.path, limited);
        finish(p, 20000);
        ASSERT_EQ(p.exit_status, 1) << p.out;
        cut = read_file(here.file("clientlogup.txt"));
        ASSERT_EQ(cut.size(), static_cast<std::size_t>(limit));
        while (server.receive(50)) {
        }
    }
    ASSERT_NE(cut.back(), ' ') << "no run ended inside a number";
    std::ofstream(dir.file("clientlogup.txt"), std::ios::binary) << cut;
    Process again = run(tap, {to, "127.0.0.1", "0", "0", "m"}, dir.path);
    EXPECT_EQ(again.exit_status, 0);
    const std::string after = read_file(dir.file("clientlogup.txt"));
    ASSERT_EQ(after.compare(0, cut.size(), cut), 0);
    EXPECT_TRUE(matches(after.substr(cut.size()),
                        "\r\n" + client_header("Uploading") + time_line +
                            "Delay Times: \r\nElapsed Time: [0-9]+ ms\r\nDatagrams Sent: 0\r\n"
                            "Bytes Sent: 0\r\n"))
        << after.substr(cut.size());
}

// ---------------------------------------------------------------------------
// A closed standard output (`pulsetap PORT ADDR | true`) makes the console
// texts fail to arrive, not the measurement: status 0, records complete.

TEST_F(Records, AClosedStandardOutputDoesNotEndAMeasurement) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port), "3", "0", "m"}, dir.path);
    close(server.out_fd);
    server.out_fd = -1;
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Process client = start(tap, {std::to_string(port), "127.0.0.1"}, dir.path);
    close(client.out_fd);
    client.out_fd = -1;
    finish(server, 10000);
    finish(client, 10000);
    EXPECT_EQ(server.term_signal, 0);
    EXPECT_EQ(server.exit_status, 0);
    EXPECT_EQ(client.term_signal, 0);
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")),
                        "Downloading: \r\n" + time_line + "Delay Times: " + delays(3) +
                            "\r\nElapsed Time: [0-9]+ ms\r\nDatagrams Sent: 3\r\nBytes Sent: 12\r\n"));
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        client_header("Downloading") + time_line + "Delay times: " + delays(2) +
                            "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 3 \r\n"
                            "Bytes Received: 12 \r\n"));
}

}  // namespace
