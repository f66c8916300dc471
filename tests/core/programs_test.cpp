// pulsehub and pulsetap as real processes on this host: their console
// texts, exit statuses, datagrams and records, against a test peer and
// against each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using namespace testing_support;

// The two programs under test, run by the paths that the PULSEHUB_BIN and PULSETAP_BIN macros give
// at compile time; each test starts them as separate processes in a folder of its own.
const std::string hub = PULSEHUB_BIN;
const std::string tap = PULSETAP_BIN;

// The hub's usage text ends without a newline, so a refused count must print exactly these bytes;
// its help output, checked below, adds one newline before the options.
const std::string hub_usage =
    "usage downloading: pulsehub port datagrams timetosleep messagetosend\n"
    "usage uploading: pulsehub port";
const std::string tap_usage =
    "usage: pulsetap port ipaddress\n"
    "usage: pulsetap port serverip datagrams timetosleep message\n";

// The end marker as it travels, with with_nul applied, so that received datagrams can be compared
// with it byte for byte.
const std::string end_marker_bytes = with_nul("THE END\r\n");
// Pattern for a sender's record: n datagrams give n delays, then the elapsed time, the count and
// the byte total. For example, 4 payloads of "abc" give totals of 4 and 24, each payload counting
// 6 bytes.
std::string send_record(const std::string& header, int count, unsigned long bytes) {
    return header + time_line + "Delay Times: " + delays(count) +
           "\r\nElapsed Time: [0-9]+ ms\r\nDatagrams Sent: " + std::to_string(count) +
           "\r\nBytes Sent: " + std::to_string(bytes) + "\r\n";
}

// Pattern for a receiver's record, spelled and spaced differently from the sender's: n datagrams
// give n - 1 delays, and a run with nothing counted has no "Delay times: " text, only the line
// break that follows it.
std::string receive_record(const std::string& header, int count, unsigned long bytes) {
    return header + time_line + (count > 0 ? "Delay times: " + delays(count - 1) : "") +
           "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: " + std::to_string(count) +
           " \r\nBytes Received: " + std::to_string(bytes) + " \r\n";
}

using Programs = LoopbackTest;

// Refused counts, misplaced options and every form of help all run in one folder, which must still
// be empty at the end.
TEST_F(Programs, WrongArgumentCountsPrintTheUsageText) {
    // The six argument lists hold 0, 1, 2, 3, 5 and 6 arguments.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"1"}, {"1", "2"}, {"1", "2", "3"}, {"1", "2", "3", "4", "5"},
          {"1", "2", "3", "4", "5", "6"}}) {
        // The hub accepts 1 or 4 arguments and the client 2 or 5, so each program is tried only on
        // the counts it refuses: the hub on 0, 2, 3, 5 and 6, the client on 0, 1, 3 and 6.
        if (args.size() != 1 && args.size() != 4) {
            const Process p = run(hub, args, dir.path);
            EXPECT_EQ(p.out, hub_usage) << args.size();
            // Status 2 for every refused command line, with nothing written to standard error.
            EXPECT_EQ(p.exit_status, 2) << args.size();
            EXPECT_EQ(p.err, "");
        }
        if (args.size() != 2 && args.size() != 5) {
            const Process p = run(tap, args, dir.path);
            EXPECT_EQ(p.out, tap_usage) << args.size();
            EXPECT_EQ(p.exit_status, 2) << args.size();
            EXPECT_EQ(p.err, "");
        }
    }
    // An option after the arguments is an argument: a wrong count. Where
    // the value of --trace reads as the port and one more argument would
    // have made a command line, one sentence on standard error says so;
    // standard output and the status stay those of the usage text.
    const struct {
        // Which program to run, its command line, and the exact standard error it must print; an
        // empty err means nothing may appear there.
        std::string binary;
        std::vector<std::string> args;
        std::string err;
    } misplaced[] = {
        {hub, {"abc", "-v"}, ""},
        {hub, {"5001", "--trace", "t"}, ""},
        {tap, {"5001", "127.0.0.1", "-v"}, ""},
        {tap, {"--trace", "5001", "127.0.0.1"},
         "pulsetap: '5001' was taken as the trace file of --trace, which left too few arguments\n"},
        {tap, {"-v", "--trace", "5001", "127.0.0.1", "3", "1", "m"},
         "pulsetap: '5001' was taken as the trace file of --trace, which left too few arguments\n"},
        {hub, {"--trace", "5001"},
         "pulsehub: '5001' was taken as the trace file of --trace, which left too few arguments\n"},
        {tap, {"--trace", "t.trace", "127.0.0.1"}, ""},       // not a port
        {tap, {"--trace", "5001", "1", "2", "3"}, ""},         // one more would not help
        {tap, {"--trace", "5001", "--", "127.0.0.1"}, ""},     // "--" meant it
    };
    // Every misplaced option must end like a wrong count: the program's usage text and status 2,
    // plus the single sentence where err expects one. The last argument labels any failure.
    for (const auto& m : misplaced) {
        const Process p = run(m.binary, m.args, dir.path);
        EXPECT_EQ(p.out, m.binary == hub ? hub_usage : tap_usage) << m.args.back();
        EXPECT_EQ(p.exit_status, 2) << m.args.back();
        EXPECT_EQ(p.err, m.err) << m.args.back();
    }
    // Help is the usage text followed by the options; a wrong count gets
    // the usage text alone.
    for (const std::vector<std::string>& help :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-v", "--help"}, {"--", "-h"}}) {
        // Each of the four help forms, including one after -v and one after "--", must answer with
        // status 0.
        const Process h = run(hub, help, dir.path);
        // The hub's usage text has no newline of its own, so help must begin with it followed by
        // exactly one newline, before the option list.
        EXPECT_EQ(h.out.substr(0, hub_usage.size() + 1), hub_usage + "\n") << help.back();
        EXPECT_EQ(h.exit_status, 0);
        // Option names are searched for anywhere in the help text, not at fixed places.
        for (const char* option : {"-b, --bind ADDRESS", "-v, --verbose", "--allow ADDRESS", "--version"})
            EXPECT_NE(h.out.find(option), std::string::npos) << option;
        const Process t = run(tap, help, dir.path);
        // The client's usage text already ends in a newline, so only the usage text itself is
        // compared as the prefix.
        EXPECT_EQ(t.out.substr(0, tap_usage.size()), tap_usage);
        EXPECT_EQ(t.exit_status, 0);
        EXPECT_NE(t.out.find("-b, --bind ADDRESS"), std::string::npos);
        EXPECT_EQ(t.out.find("--allow"), std::string::npos) << "the client has no --allow";
    }
    // None of these runs may create a file: refusals and help both end before any log is opened.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// Option errors are reported alone on standard output, with status 2 for a refused value and 1 for
// a bind failure, and no log file is touched.
TEST_F(Programs, OptionsStandBeforeTheArgumentsAndAreCheckedFirst) {
    // One free port is shared by every case; the bind failures need a real port so that only the
    // address can be at fault.
    const std::string port = std::to_string(free_port());
    // Each case gives the program, its command line, the exact standard output and the status. An
    // invalid --bind wins over an otherwise good command line, so options are checked before
    // positional arguments. Host names are refused, never looked up. The hub's port echo still
    // comes before a positional error. --allow and --serve are not the client's options, so they
    // get its usage text.
    const struct {
        std::string binary;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {hub, {"--bind", "1.2.3", port}, "Invalid bind address: '1.2.3'\n", 2},
        {hub, {"-b", "localhost", port, "5", "1", "m"}, "Invalid bind address: 'localhost'\n", 2},
        {hub, {"-v", "--bind"}, "Invalid bind address: ''\n", 2},
        {hub, {"--allow", "0.0.0.0", port}, "Invalid allowed address: '0.0.0.0'\n", 2},
        {hub, {"--allow", "10.1.2", port}, "Invalid allowed address: '10.1.2'\n", 2},
        {tap, {"-b", "0.0.0.0", port, "127.0.0.1"}, "Invalid bind address: '0.0.0.0'\n", 2},
        {tap, {"--bind", "::1", port, "127.0.0.1"}, "Invalid bind address: '::1'\n", 2},
        // The client sends from its bound address and logs it: no
        // broadcast (limited, or loopback's directed one) and no multicast.
        {tap, {"-b", "255.255.255.255", port, "127.0.0.1", "3", "1", "x"},
         "Invalid bind address: '255.255.255.255'\n", 2},
        {tap, {"-b", "127.255.255.255", port, "127.0.0.1"}, "Invalid bind address: '127.255.255.255'\n", 2},
        {tap, {"-b", "224.0.0.1", port, "127.0.0.1"}, "Invalid bind address: '224.0.0.1'\n", 2},
        {tap, {"-b", "239.255.255.255", port, "127.0.0.1"}, "Invalid bind address: '239.255.255.255'\n", 2},
        // --allow entries are read whole; the serving options need --serve,
        // and a served download needs --allow.
        {hub, {"--allow", "127.0.0.1", "--allow", "10.0.0.1/24", port},
         "Invalid allowed address: '10.0.0.1/24'\n", 2},
        {hub, {"--runs", "2", port}, "--runs and --max-starts count the runs of --serve and need it\n", 2},
        {hub, {"--serve", "--runs", "0", port}, "Invalid run count: '0'\n", 2},
        {hub, {"--serve", "--max-starts", "1e3", port}, "Invalid start limit: '1e3'\n", 2},
        {hub, {"--serve", port, "5", "1", "m"},
         "--serve in download mode needs --allow: a served download answers an 8-byte start "
         "request, whose source anyone can forge, with a whole stream, so without a list of the "
         "clients it would be a traffic amplifier\n", 2},
        {hub, {"--serve", "--trace", "t", port}, "--trace records a single run and cannot be used with --serve\n", 2},
        {tap, {"--serve", port, "127.0.0.1"}, tap_usage, 2},
        // The positional forms keep their meaning after the options.
        {hub, {"-b", "127.0.0.1", "x1", "5", "1", "m"}, "x1\nInvalid port: 'x1'\n", 2},
        {hub, {"--", "-v"}, "Invalid port: '-v'\n", 2},
        {hub, {"-v", "--", "--bind"}, "Invalid port: '--bind'\n", 2},
        {tap, {"-v", "-1", "127.0.0.1"}, "Invalid port: '-1'\n", 2},
        {tap, {"--allow", "127.0.0.1", port, "127.0.0.1"}, tap_usage, 2},
        {hub, {"-v", port, "5"}, hub_usage, 2},
        // An address this host does not have: the bind failure.
        {hub, {"--bind", "192.0.2.1", port, "3", "1", "m"}, port + "\nCould not bind name to socket.\n", 1},
        {tap, {"-b", "192.0.2.1", port, "127.0.0.1"}, "Cannot bind address to socket.\n", 1},
    };
    // Standard error must stay empty in every case, bind failures included, because without -v the
    // programs report only on standard output.
    for (const auto& c : cases) {
        const Process p = run(c.binary, c.args, dir.path);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.exit_status, c.status) << c.out;
        EXPECT_EQ(p.err, "") << c.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no log file may be touched";
}

TEST_F(Programs, InvalidArgumentsAreNamedBeforeAnythingIsAcquired) {
    // The hub echoes a download command line's port before reading the rest, so "9000" precedes a
    // count or pause message; the client names its first bad argument without an echo. The values
    // sit at the edges of their ranges: "65536" is one past the largest port, "2147483648" is one
    // past the largest 32-bit signed count, and "-1", "nan" and "4294967296" are refused pauses.
    const struct {
        std::string binary;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {hub, {"abc"}, "Invalid port: 'abc'\n"},
        {hub, {"65536"}, "Invalid port: '65536'\n"},
        {hub, {"x1", "5", "1", "m"}, "x1\nInvalid port: 'x1'\n"},  // the echo comes first
        {hub, {"9000", "2147483648", "1", "m"}, "9000\nInvalid datagram count: '2147483648'\n"},
        {hub, {"9000", "5", "-1", "m"}, "9000\nInvalid pause: '-1'\n"},
        {hub, {"9000", "5", "nan", "m"}, "9000\nInvalid pause: 'nan'\n"},
        {hub, {"9000", "5", "4294967296", "m"}, "9000\nInvalid pause: '4294967296'\n"},
        {tap, {"-1", "127.0.0.1"}, "Invalid port: '-1'\n"},
        {tap, {"9000", "1.2.3"}, "Invalid server address: '1.2.3'\n"},
        {tap, {"9000", "1.2.3.256"}, "Invalid server address: '1.2.3.256'\n"},
        {tap, {"9000", "127.0.0.1x"}, "Invalid server address: '127.0.0.1x'\n"},
        {tap, {"9000", "localhost"}, "Invalid server address: 'localhost'\n"},
        {tap, {"9000", "127.0.0.1", "many", "1", "m"}, "Invalid datagram count: 'many'\n"},
        {tap, {"9000", "127.0.0.1", "5", "1 ms", "m"}, "Invalid pause: '1 ms'\n"},
    };
    for (const auto& c : cases) {
        const Process p = run(c.binary, c.args, dir.path);
        EXPECT_EQ(p.out, c.out);
        // Every refusal here gives status 2, and the check after the loop shows that no log was
        // created.
        EXPECT_EQ(p.exit_status, 2) << c.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no log file may be touched";
}

TEST_F(Programs, PortAlreadyHeldGivesEachProgramsBindMessage) {
    // The Peer holds a UDP port, so both hub modes fail to bind it.
    Peer holder;
    const std::string port = std::to_string(holder.port);
    // Upload mode has no port echo: its whole output is the bind message, with status 1.
    Process up = run(hub, {port}, dir.path);
    EXPECT_EQ(up.out, "Could not bind name to socket.\n");
    EXPECT_EQ(up.exit_status, 1);
    // Upload mode opened its log first: header and begin time, no summary.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), "Uploading:\r\n" + time_line));

    // Download mode echoes the port first. It binds before it opens its log, so serverlogdown.txt
    // is never created.
    Process down = run(hub, {port, "3", "1", "m"}, dir.path);
    EXPECT_EQ(down.out, port + "\nCould not bind name to socket.\n");
    EXPECT_EQ(down.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("serverlogdown.txt")));
}

TEST_F(Programs, LogFilesThatCannotBeWrittenAreReported) {
    // A log name that is a folder cannot be opened.
    ASSERT_EQ(mkdir(dir.file("serverlogup.txt").c_str(), 0755), 0);
    // sink receives the client's run below; the hub run here uses a separate free port.
    Peer sink;
    // Upload mode opens serverlogup.txt before binding, and the open fails because the name is a
    // folder; the system's reason follows the file name.
    Process p = run(hub, {std::to_string(free_port())}, dir.path);
    EXPECT_EQ(p.out, "Could not open log file serverlogup.txt: Is a directory\n");
    EXPECT_EQ(p.exit_status, 1);

    // A full disk is known before anything is sent.
    ASSERT_EQ(symlink("/dev/full", dir.file("clientlogup.txt").c_str()), 0);
    p = run(tap, {std::to_string(sink.port), "127.0.0.1", "5", "0", "m"}, dir.path);
    EXPECT_EQ(p.out, "Could not write log file clientlogup.txt: No space left on device\n");
    EXPECT_EQ(p.exit_status, 1);
    // A 300 ms wait on the sink that must stay empty shows that the log write comes before the
    // first send.
    EXPECT_FALSE(sink.receive(300).has_value()) << "nothing may be sent once the log fails";

    ASSERT_EQ(symlink("/dev/full", dir.file("serverlogdown.txt").c_str()), 0);
    // The hub's download output starts with the port echo, so the test checks only that the log
    // message is present.
    p = run(hub, {std::to_string(free_port()), "5", "0", "m"}, dir.path);
    EXPECT_EQ(p.exit_status, 1);
    EXPECT_NE(p.out.find("Could not write log file serverlogdown.txt: No space left on device\n"),
              std::string::npos);
}

TEST_F(Programs, AFolderWithoutWritePermissionIsReported) {
    TempDir locked;
    // Mode 0555 allows reading and entering the folder but not creating files in it.
    chmod(locked.path.c_str(), 0555);
    Launch held;
    held.file_permissions = true;  // root would write anywhere
    // Port 9 is only a destination: the client fails at its log before anything is sent, and
    // finish waits at most 10 s.
    Process p = start(tap, {"9", "127.0.0.1"}, locked.path, held);
    finish(p, 10000);
    EXPECT_EQ(p.out, "Could not open log file clientlogdown.txt: Permission denied\n");
    EXPECT_EQ(p.exit_status, 1);
}

TEST_F(Programs, SendFailuresEndTheRunWithItsRecordUnfinished) {
    // Port 0 is no destination, so the very first send fails.
    Process p = run(tap, {"0", "127.0.0.1"}, dir.path);
    // The single start request fails, and the download log holds only the client header.
    EXPECT_EQ(p.out, "Error transmitting data.\n");
    EXPECT_EQ(p.exit_status, 1);
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")), client_header("Downloading")));

    // Upload mode fails at its first payload, leaving the record cut just after "Delay Times: ".
    p = run(tap, {"0", "127.0.0.1", "3", "0", "x"}, dir.path);
    EXPECT_EQ(p.out, "Error sending datagram.\n");
    EXPECT_EQ(p.exit_status, 1);
    EXPECT_TRUE(matches(read_file(dir.file("clientlogup.txt")),
                        client_header("Uploading") + time_line + "Delay Times: "));

    // A payload too long for one UDP datagram.
    const std::uint16_t port = free_port();
    // 70000 bytes exceed the largest UDP payload over IPv4 (65507), so the hub's first send after
    // the start request fails.
    Process server = start(hub, {std::to_string(port), "2", "0", std::string(70000, 'a')}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer client;
    // The start request comes from a Peer, which gives the hub an address to stream to.
    client.send(port, with_nul("START\r\n"));
    finish(server, 10000);
    EXPECT_EQ(server.out, std::to_string(port) + "\nError sending datagram.\n");
    EXPECT_EQ(server.exit_status, 1);
    // Nothing reaches the client once the first send has failed.
    EXPECT_FALSE(client.receive(100).has_value());
    // The server's record stops at "Delay Times: ", like the client's failed upload.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")),
                        "Downloading: \r\n" + time_line + "Delay Times: "));
}

TEST_F(Programs, DownloadServerAnswersOnlyTheStartRequest) {
    const std::uint16_t port = free_port();
    // Four payloads of "abc" with a pause argument of 1. The stream is those 4 payloads plus 100
    // end markers, 104 datagrams in all.
    Process server = start(hub, {std::to_string(port), "4", "1", "abc"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer stranger, client;
    // Near misses of the start request: lower case, a missing carriage return, an extra byte after
    // it, an empty datagram and other text. None may start a stream, as the stranger's 200 ms wait
    // shows.
    for (const std::string& junk : std::vector<std::string>{with_nul("start\r\n"), with_nul("START\n"), with_nul("START\r\nX"),
                                    std::string(""), with_nul("hello")})
        stranger.send(port, junk);
    EXPECT_FALSE(stranger.receive(200).has_value());
    client.send(port, with_nul("START\r\n"));
    stranger.send(port, with_nul("START\r\n"));  // arrives too late to matter

    std::vector<Datagram> got;
    // Collects until 104 datagrams have arrived or 20 s pass with none; the assert that follows
    // catches a short stream.
    while (got.size() < 104) {
        auto d = client.receive(20000);
        if (!d) break;
        got.push_back(*d);
    }
    ASSERT_EQ(got.size(), 104u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The first 4 datagrams are the payload with with_nul applied; the other 100 are end
        // markers.
        EXPECT_EQ(got[i].bytes, i < 4 ? with_nul("abc\r\n") : end_marker_bytes) << i;
        // Every datagram comes from the port the hub listens on.
        EXPECT_EQ(got[i].from_port, port);
    }
    // got[4] is the first end marker and got.back() the 100th, so 99 gaps are measured; the bounds
    // work out to 891 ms and 4950 ms.
    const double burst_ms = got.back().at_ms - got[4].at_ms;
    EXPECT_GT(burst_ms, 99 * 10 * 0.9);  // about 10 ms apart, generously bounded
    EXPECT_LT(burst_ms, 99 * 10 * 5.0);
    finish(server, 10000);
    EXPECT_EQ(server.exit_status, 0);
    // The download hub's whole output is the echoed port and a newline.
    EXPECT_EQ(server.out, std::to_string(port) + "\n");
    EXPECT_FALSE(stranger.receive(100).has_value()) << "only the requester is answered";
    // 4 datagrams of 6 bytes give the record's 24 bytes.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")), send_record("Downloading: \r\n", 4, 24)))
        << read_file(dir.file("serverlogdown.txt"));
}

TEST_F(Programs, UploadServerCountsEverySenderUntilTheEndMarker) {
    const std::uint16_t port = free_port();
    // Upload mode takes the port alone.
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer a, b;
    // The hub counts datagrams from any sender, empty ones too, until an end marker arrives.
    a.send(port, with_nul("one\r\n"));      // 6
    b.send(port, "");                       // 0
    a.send(port, with_nul("START\r\n"));    // 8: no start request in upload mode
    b.send(port, std::string(4096, 'x'));   // 4096: exactly the buffer
    // A datagram that starts with the end marker bytes and carries more still ends the run, and it
    // is not counted.
    a.send(port, with_nul("THE END\r\n") + "trailing");
    finish(server, 10000);
    EXPECT_EQ(server.exit_status, 0);
    EXPECT_EQ(server.out, "");
    EXPECT_EQ(server.err, "");
    // Four datagrams are counted: 6 + 0 + 8 + 4096 = 4110 bytes.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), receive_record("Uploading:\r\n", 4, 4110)))
        << read_file(dir.file("serverlogup.txt"));
}

TEST_F(Programs, ADatagramOverTheBufferEndsTheReceiveRunWithItsRecordKept) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Peer peer;
    peer.send(port, with_nul("a\r\n"));
    peer.send(port, with_nul("b\r\n"));
    // One byte over what fits: the receive fails, the hub exits with status 1, and the record
    // keeps what had been written.
    peer.send(port, std::string(4097, 'y'));
    finish(server, 10000);
    EXPECT_EQ(server.out, "Could not receive datagram.\n");
    EXPECT_EQ(server.exit_status, 1);
    // Two payloads give one delay before the failure; nothing is written after it.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line + "Delay times: [0-9]+ "))
        << read_file(dir.file("serverlogup.txt"));
}

TEST_F(Programs, DownloadClientSendsOneStartRequestAndCountsEverySender) {
    Peer server, other;
    // The client's start request goes to this Peer, which then sends from its own port back to the
    // request's source port.
    Process client = start(tap, {std::to_string(server.port), "127.0.0.1"}, dir.path);
    auto request = server.receive(20000);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->bytes, with_nul("START\r\n"));
    // Three datagrams come before the end marker, one from another peer and one empty, and all of
    // them count: 5 + 8 + 0 = 13 bytes.
    server.send(request->from_port, with_nul("hi\r\n"));
    other.send(request->from_port, with_nul("there\r\n"));
    server.send(request->from_port, "");
    server.send(request->from_port, end_marker_bytes);
    finish(client, 10000);
    // "Done" is printed without a newline.
    EXPECT_EQ(client.out, "Done");
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_FALSE(server.receive(200).has_value()) << "the start request is never repeated";
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        receive_record(client_header("Downloading"), 3, 13)))
        << read_file(dir.file("clientlogdown.txt"));
}

TEST_F(Programs, DoneOnlyAfterAnEndMarker) {
    Peer server;
    Process client = start(tap, {std::to_string(server.port), "127.0.0.1"}, dir.path);
    auto request = server.receive(20000);
    ASSERT_TRUE(request.has_value());
    // 5000 bytes exceed the client's receive buffer, so the receive fails before any end marker.
    server.send(request->from_port, std::string(5000, 'z'));
    finish(client, 10000);
    EXPECT_EQ(client.out, "Could not receive datagram.\n");
    EXPECT_EQ(client.exit_status, 1);
    // Only the header and beginning time were written, and a failed run prints no "Done".
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")), client_header("Downloading") + time_line));
}

TEST_F(Programs, AnInterruptKeepsTheRecordWrittenSoFar) {
    // Each signal gets its own folder and Peer, so the two records never mix.
    for (const int signo : {SIGINT, SIGTERM}) {
        TempDir here;
        Peer server;
        Process client = start(tap, {std::to_string(server.port), "127.0.0.1"}, here.path);
        auto request = server.receive(20000);
        ASSERT_TRUE(request.has_value());
        server.send(request->from_port, with_nul("p\r\n"));
        server.send(request->from_port, with_nul("p\r\n"));
        // 200 ms lets the client take both datagrams before the signal.
        usleep(200000);
        signal_process(client, signo);
        finish(client, 5000);
        // Exit status 128 plus the signal number, with nothing printed.
        EXPECT_EQ(client.exit_status, 128 + signo);
        EXPECT_EQ(client.out, "");
        EXPECT_TRUE(matches(read_file(here.file("clientlogdown.txt")),
                            client_header("Downloading") + time_line + "Delay times: [0-9]+ "))
            << read_file(here.file("clientlogdown.txt"));
    }
}

TEST_F(Programs, APayloadOfTheEndMarkerTextEndsTheRunWithNothingCounted) {
    const std::uint16_t port = free_port();
    Process server = start(hub, {std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // The client appends "\r\n" to its message, so each payload reads as an end marker and the hub
    // ends at the first one.
    Process client = run(tap, {std::to_string(port), "127.0.0.1", "3", "0", "THE END"}, dir.path);
    finish(server, 10000);
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_EQ(server.exit_status, 0);
    // The hub counts nothing: a record of 0 datagrams and 0 bytes, with no delays.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), receive_record("Uploading:\r\n", 0, 0)));
    // The client still counts all 3 sends, at 10 bytes each.
    EXPECT_TRUE(matches(read_file(dir.file("clientlogup.txt")), send_record(client_header("Uploading"), 3, 30)));
}

TEST_F(Programs, ValidAddressFormsReachTheServer) {
    // White space before and after a dotted address is accepted.
    for (const std::string address : {"127.0.0.1", " 127.0.0.1\t"}) {
        TempDir here;
        Peer server;
        // Each address runs in its own folder against a fresh Peer, with payload "q" and pause 0.
        Process client = run(tap, {std::to_string(server.port), address, "2", "0", "q"}, here.path);
        EXPECT_EQ(client.exit_status, 0) << address;
        EXPECT_EQ(client.out, "");
        int payloads = 0, markers = 0;
        // Reads until 500 ms pass with nothing new.
        while (auto d = server.receive(500)) {
            if (d->bytes == with_nul("q\r\n")) ++payloads;
            if (d->bytes == end_marker_bytes) ++markers;
        }
        EXPECT_EQ(payloads, 2) << address;
        // Every upload ends with 100 end markers after its payloads.
        EXPECT_EQ(markers, 100) << address;
    }
}

// A UDP socket on a loopback address of the test's choosing, for senders
// that the programs must tell apart by address.
struct AddressedSocket {
    // Holds -1 until the constructor opens the socket.
    int fd = -1;
    explicit AddressedSocket(const char* address) {
        // SOCK_CLOEXEC keeps the socket out of the programs the test starts.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0 from the zeroing, so the kernel picks the port and only the address is
        // chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        // A failed bind is reported as a test failure, not thrown, so the destructor still closes
        // the descriptor.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    }
    ~AddressedSocket() { close(fd); }
    // Copying is deleted so that only one object closes the descriptor.
    AddressedSocket(const AddressedSocket&) = delete;
    AddressedSocket& operator=(const AddressedSocket&) = delete;
    void send(const std::string& address, std::uint16_t port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        // The whole datagram must leave in one call.
        EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    bool receives_within(int timeout_ms) const {
        // True only when data is ready within the timeout: a timeout (0) and an error (-1) both
        // give false. Nothing is read.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
};

// Addresses of 127.0.0.0/8 that the host name does not resolve to.
const char server_address[] = "127.0.15.1";
const char client_address[] = "127.0.15.2";
const char stranger_address[] = "127.0.15.9";

TEST_F(Programs, BindChoosesTheAddressOfEitherEnd) {
    const std::uint16_t port = free_port();
    // The hub binds server_address only, so the client must send there. The client binds
    // client_address, which its log header then names.
    Process server = start(hub, {"--bind", server_address, std::to_string(port), "5", "0", "m"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Process client = run(tap, {"-b", client_address, std::to_string(port), server_address}, dir.path);
    finish(server, 20000);
    EXPECT_EQ(client.out, "Done");
    EXPECT_EQ(server.exit_status, 0);
    // 5 payloads of 4 bytes each, 20 in all.
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        receive_record(std::string("Downloading\r\nClient IP address: 127\\.0\\.15\\.2\r\n"), 5, 20)))
        << read_file(dir.file("clientlogdown.txt"));

    // 0.0.0.0: the server hears on every address of the host.
    Process up_server = start(hub, {"-b", "0.0.0.0", std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    Process up_client = run(tap, {"-b", client_address, std::to_string(port), "127.0.15.77", "2", "0", "x"}, dir.path);
    finish(up_server, 20000);
    EXPECT_EQ(up_client.exit_status, 0);
    EXPECT_EQ(up_server.exit_status, 0);
    // 2 payloads of 4 bytes.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), receive_record("Uploading:\r\n", 2, 8)));
}

TEST_F(Programs, AllowDropsEveryOtherSenderWhateverItSends) {
    // The stranger sends to the host name's address, which the hub binds when no --bind is given.
    const std::string host = host_address_text();
    AddressedSocket stranger(stranger_address);
    // Upload: a stranger's oversized datagram, end marker and payload are
    // all dropped; only the allowed client is counted.
    const std::uint16_t port = free_port();
    Process server = start(hub, {"--allow", client_address, std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // Without --allow, a datagram this size fails the receive run, as an earlier test shows; here
    // it is dropped instead.
    stranger.send(host, port, std::string(5000, 'z'));
    stranger.send(host, port, with_nul("junk\r\n"));
    stranger.send(host, port, end_marker_bytes);
    // The allowed client sends from client_address to the same host address.
    Process client = run(tap, {"-b", client_address, std::to_string(port), host, "3", "0", "ok"}, dir.path);
    finish(server, 20000);
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_EQ(server.out, "");
    EXPECT_EQ(server.exit_status, 0);
    // 3 payloads of "ok" at 5 bytes each.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), receive_record("Uploading:\r\n", 3, 15)))
        << read_file(dir.file("serverlogup.txt"));

    // Download: the stranger's start request (and an oversized datagram
    // before it) starts nothing; the allowed client gets the stream.
    Process down = start(hub, {"--allow", client_address, std::to_string(port), "2", "0", "m"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    stranger.send(host, port, std::string(5000, 'z'));
    stranger.send(host, port, with_nul("START\r\n"));
    // No stream reaches the stranger within 300 ms.
    EXPECT_FALSE(stranger.receives_within(300));
    Process down_client = run(tap, {"-b", client_address, std::to_string(port), host}, dir.path);
    finish(down, 20000);
    EXPECT_EQ(down_client.out, "Done");
    // No refusal message: the hub prints only its port echo.
    EXPECT_EQ(down.out, std::to_string(port) + "\n");
    EXPECT_EQ(down.exit_status, 0);
    EXPECT_FALSE(stranger.receives_within(100));
    // 2 payloads of 4 bytes.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")), send_record("Downloading: \r\n", 2, 8)));
}

// Reads what the process writes until its standard error holds `text`, at
// most `timeout_ms`.
bool wait_for_error(Process& p, const std::string& text, int timeout_ms) {
    // Fixed deadline: the loop ends when the text appears, when time runs out, or when
    // wait_for_output returns true.
    const double deadline = now_ms() + timeout_ms;
    while (p.err.find(text) == std::string::npos && now_ms() < deadline) {
        // Each pass lets wait_for_output read more of the process's output into p for up to 50 ms.
        // The one control byte it is given is not the text sought, so the find after the loop
        // decides the result.
        if (wait_for_output(p, std::string(1, '\x01'), 50)) break;
        usleep(10000);
    }
    // Checked once more, so text read in the last pass still counts.
    return p.err.find(text) != std::string::npos;
}

// A record with its times and delays blanked, for comparing two runs.
std::string without_timing(const std::string& record) {
    // The inner replace blanks the beginning time, up to the carriage return, as "T". The outer
    // one turns the digits and spaces after each delay or elapsed label into "N". So "Elapsed
    // Time: 12 ms" becomes "Elapsed Time: Nms", whichever spelling the record uses.
    return std::regex_replace(
        std::regex_replace(record, std::regex("(Beginning Time: )[^\r]*"), "$1T"),
        std::regex("(Delay [Tt]imes: |Elapsed Time: )[0-9 ]*"), "$1N");
}

TEST_F(Programs, VerboseTellsOnStandardErrorAndChangesNothingElse) {
    const std::string host = host_address_text();
    // out[v][0] is the hub's standard output and out[v][1] the client's, with v = 0 without
    // verbose and 1 with it; records[v] holds both records with their timing blanked.
    std::string out[2][2], records[2];
    // Both passes use the same port; the first pass's hub has exited before the second one starts.
    const std::uint16_t port = free_port();
    for (int verbose = 0; verbose < 2; ++verbose) {
        TempDir here;
        std::vector<std::string> hub_args = {std::to_string(port), "20", "1", "abc"};
        std::vector<std::string> tap_args = {std::to_string(port), host};
        // Verbose goes to the hub in its short form and to the client in its long form.
        if (verbose == 1) {
            hub_args.insert(hub_args.begin(), "-v");
            tap_args.insert(tap_args.begin(), "--verbose");
        }
        Process server = start(hub, hub_args, here.path);
        ASSERT_TRUE(wait_for_bound_port(port, 20000));
        Process client = run(tap, tap_args, here.path);
        finish(server, 20000);
        EXPECT_EQ(server.exit_status, 0);
        EXPECT_EQ(client.exit_status, 0);
        out[verbose][0] = server.out;
        out[verbose][1] = client.out;
        // Both records are joined so that one comparison covers both programs.
        records[verbose] = without_timing(read_file(here.file("serverlogdown.txt")) +
                                          read_file(here.file("clientlogdown.txt")));
        if (verbose == 0) {
            // Without verbose, neither program writes to standard error.
            EXPECT_EQ(server.err + client.err, "");
            continue;
        }
        // The bound address, a warning (a server on loopback), the start
        // request's sender and a summary.
        EXPECT_TRUE(matches(server.err,
                            "pulsehub: bound UDP " + host + ":" + std::to_string(port) +
                                " \\(the host name's first address\\)\n"
                                "pulsehub: warning: " + host + " is a loopback address: no other host can reach "
                                "this server \\(give the address that faces the client with --bind\\)\n"
                                "pulsehub: start request from " + host + ":[0-9]+\n"
                                "pulsehub: sent 20 datagrams, 120 bytes in [0-9.]+ s \\([0-9]+ datagrams/s, "
                                "[0-9]+ bytes/s\\); record appended to serverlogdown.txt\n"))
            << server.err;
        // Both ends on loopback: nothing to warn about.
        EXPECT_TRUE(matches(client.err,
                            "pulsetap: bound UDP " + host + ":[0-9]+ \\(the host name's first address\\)\n"
                            "pulsetap: received 20 datagrams, 120 bytes in [0-9.]+ s \\([0-9]+ datagrams/s, "
                            "[0-9]+ bytes/s\\); record appended to clientlogdown.txt\n"))
            << client.err;
    }
    // Verbose may change nothing on standard output or in the records.
    EXPECT_EQ(out[0][0], out[1][0]);
    EXPECT_EQ(out[0][1], out[1][1]);
    EXPECT_EQ(records[0], records[1]);
}

TEST_F(Programs, VerboseGivesTheReasonBehindEachFailure) {
    const std::uint16_t port = free_port();
    const struct {
        std::string binary;
        std::vector<std::string> args;
        std::string out;
        std::string reason;
    } cases[] = {
        {tap, {"-v", "0", "127.0.0.1"}, "Error transmitting data.\n", "pulsetap: sendto 127.0.0.1:0: Invalid argument\n"},
        {tap, {"-v", "0", "127.0.0.1", "2", "0", "x"}, "Error sending datagram.\n",
         "pulsetap: sendto 127.0.0.1:0: Invalid argument\n"},
        {hub, {"-v", "-b", "192.0.2.1", std::to_string(port)}, "Could not bind name to socket.\n",
         "pulsehub: bind 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address\n"},
    };
    for (const auto& c : cases) {
        TempDir here;
        // Each case runs in its own folder.
        const Process p = run(c.binary, c.args, here.path);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.exit_status, 1);
        // The reason must end standard error; any verbose lines before it are allowed.
        EXPECT_TRUE(p.err.size() >= c.reason.size() &&
                    p.err.compare(p.err.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
            << p.err;
    }

    Peer server;
    Process client = start(tap, {"-v", std::to_string(server.port), "127.0.0.1"}, dir.path);
    auto request = server.receive(20000);
    ASSERT_TRUE(request.has_value());
    // 5000 bytes exceed the receive buffer, and verbose adds the system's reason for the failed
    // recvfrom.
    server.send(request->from_port, std::string(5000, 'z'));
    finish(client, 20000);
    EXPECT_EQ(client.out, "Could not receive datagram.\n");
    EXPECT_NE(client.err.find("pulsetap: recvfrom: Message too long\n"), std::string::npos) << client.err;
}

TEST_F(Programs, VerboseHintsAtASilentSenderAndCountsWhatAllowDropped) {
    // A download client whose server never answers.
    Peer silent;
    // The Peer never answers, so the client keeps waiting.
    Process client = start(tap, {"-v", std::to_string(silent.port), "127.0.0.1"}, dir.path);
    const std::string hint = "pulsetap: no datagram yet from 127.0.0.1:" + std::to_string(silent.port) +
                             " after 3 s; is pulsehub running there, reachable from here, and bound to "
                             "127.0.0.1?\n";
    // The hint names the server's address and port, and it appears after 3 s of silence.
    EXPECT_TRUE(wait_for_error(client, hint, 20000)) << client.err;
    signal_process(client, SIGINT);
    finish(client, 20000);
    // 130 is 128 plus SIGINT.
    EXPECT_EQ(client.exit_status, 130);
    EXPECT_EQ(client.out, "");

    // An upload server under --allow that has heard only strangers.
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    Process server = start(hub, {"-v", "--allow", client_address, std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // A sender outside the allow list sends a payload and an end marker. Both are dropped and
    // counted as 2, and the run keeps waiting.
    AddressedSocket stranger(stranger_address);
    stranger.send(host, port, with_nul("x\r\n"));
    stranger.send(host, port, end_marker_bytes);
    EXPECT_TRUE(wait_for_error(server, "pulsehub: no datagram yet on " + host + ":" + std::to_string(port) +
                                           " after 3 s; 2 from other senders dropped;",
                               20000))
        << server.err;
    // The allowed client's run then ends it, and the summary repeats the dropped count.
    Process sender = run(tap, {"-b", client_address, std::to_string(port), host, "2", "0", "y"}, dir.path);
    finish(server, 20000);
    EXPECT_EQ(server.exit_status, 0);
    // 2 payloads of "y" at 4 bytes each.
    EXPECT_NE(server.err.find("pulsehub: received 2 datagrams, 8 bytes in "), std::string::npos);
    EXPECT_NE(server.err.find("; 2 from other senders dropped; record appended to serverlogup.txt\n"),
              std::string::npos)
        << server.err;
}

// The progress of a run: a line every 10 s where standard error is a
// file, redrawn in place about 4 times a second on a terminal.
TEST_F(Programs, VerboseProgressSuitsWhereItGoes) {
    Peer sink;
    // 11 s of sending: one line at 10 s.
    Process file = run(tap, {"-v", std::to_string(sink.port), "127.0.0.1", "110", "100", "p"}, dir.path, 60000);
    EXPECT_EQ(file.exit_status, 0);
    // Standard error captured to a file holds no carriage returns, only whole lines.
    EXPECT_EQ(file.err.find('\r'), std::string::npos);
    // Matches progress lines reporting 10.0 to 19.9 s; one or two are allowed.
    const std::regex progress("pulsetap: sent [0-9]+ datagrams, [0-9]+ bytes, 1[0-9]\\.[0-9] s, [0-9]+/s\n");
    const auto lines = std::distance(std::sregex_iterator(file.err.begin(), file.err.end(), progress),
                                     std::sregex_iterator());
    EXPECT_GE(lines, 1) << file.err;
    EXPECT_LE(lines, 2) << file.err;

    // On a terminal (script gives the program one), 1.5 s of sending;
    // standard output goes to a file, so all that script shows is
    // standard error.
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs script(1)";
    const std::string command = "exec " + tap + " -v " + std::to_string(sink.port) +
                                " 127.0.0.1 15 100 p >stdout.txt";
    // -q keeps script quiet, -e returns the child's status, -c runs the command, and /dev/null
    // discards the typescript.
    Process terminal = run("/usr/bin/script", {"-qec", command, "/dev/null"}, dir.path, 60000);
    EXPECT_EQ(terminal.exit_status, 0) << terminal.out;
    EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
    // Each redraw is preceded by one or two carriage returns.
    const std::regex redraw("\r\r?pulsetap: sent [0-9]+ datagrams, [0-9]+ bytes, [0-9]+\\.[0-9] s, [0-9]+/s");
    const auto redraws = std::distance(std::sregex_iterator(terminal.out.begin(), terminal.out.end(), redraw),
                                       std::sregex_iterator());
    // 15 datagrams at pause 100 take about 1.5 s, enough for at least 3 redraws.
    EXPECT_GE(redraws, 3) << terminal.out;
    // The summary takes the progress line's place on a line of its own.
    EXPECT_NE(terminal.out.find("\rpulsetap: sent 15 datagrams, 60 bytes in "), std::string::npos) << terminal.out;
}

// Whole measurements: the two records of each agree on datagrams and bytes.
TEST_F(Programs, DownloadAndUploadEndToEnd) {
    const std::uint16_t down_port = free_port();
    // 50 payloads of "hello" at 8 bytes each, 400 in all.
    Process server = start(hub, {std::to_string(down_port), "50", "1", "hello"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(down_port, 20000));
    Process client = run(tap, {std::to_string(down_port), "127.0.0.1"}, dir.path);
    finish(server, 10000);
    EXPECT_EQ(client.out, "Done");
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_EQ(server.exit_status, 0);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")), send_record("Downloading: \r\n", 50, 400)));
    EXPECT_TRUE(matches(read_file(dir.file("clientlogdown.txt")),
                        receive_record(client_header("Downloading"), 50, 400)));

    const std::uint16_t up_port = free_port();
    for (int run_number = 1; run_number <= 3; ++run_number) {  // records accumulate in order
        Process up_server = start(hub, {std::to_string(up_port)}, dir.path);
        ASSERT_TRUE(wait_for_bound_port(up_port, 20000));
        // The message is empty, so each payload is 3 bytes and run n, of 10·n datagrams, counts
        // 30·n bytes.
        Process up_client =
            run(tap, {std::to_string(up_port), "127.0.0.1", std::to_string(10 * run_number), "0", ""}, dir.path);
        finish(up_server, 10000);
        EXPECT_EQ(up_client.exit_status, 0);
        EXPECT_EQ(up_server.exit_status, 0);
    }
    // The expected logs are three records each, in run order.
    std::string sent, received;
    for (int n : {10, 20, 30}) {
        sent += send_record(client_header("Uploading"), n, 3ul * n);
        received += receive_record("Uploading:\r\n", n, 3ul * n);
    }
    EXPECT_TRUE(matches(read_file(dir.file("clientlogup.txt")), sent)) << read_file(dir.file("clientlogup.txt"));
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")), received)) << read_file(dir.file("serverlogup.txt"));
}

// --serve: bounded waits for what a served server has written.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // Restarting one past each match counts overlapping occurrences.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool wait_for_records(const std::string& path, const std::string& summary, int count, int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    // Re-reads the whole file every 20 ms until enough summaries appear or the deadline passes.
    while (count_of(read_file(path), summary) < count) {
        if (now_ms() > deadline) return false;
        usleep(20000);
    }
    return true;
}

// Reads and drops whatever the socket holds or gets within `quiet_ms` of
// quiet; returns how many datagrams that was.
int drain_socket(const AddressedSocket& s, int quiet_ms) {
    int n = 0;
    // 8192 bytes exceeds any datagram sent to these sockets.
    char buffer[8192];
    while (s.receives_within(quiet_ms)) {
        // MSG_DONTWAIT keeps the read from blocking; a failed read is not counted.
        if (recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    }
    return n;
}

TEST_F(Programs, ServedRunsEachAppendACompleteRecordUntilTheRunsOrAStop) {
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    // Download with --runs: three clients in turn, three records, status 0,
    // the port echoed once as the program starts.
    Process down = start(hub, {"--serve", "--runs", "3", "--allow", client_address, std::to_string(port),
                               "4", "0", "abc"}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // Three clients in turn, each a complete run.
    for (int i = 0; i < 3; ++i) {
        const Process client = run(tap, {"-b", client_address, std::to_string(port), host}, dir.path);
        EXPECT_EQ(client.out, "Done") << i;
    }
    finish(down, 20000);
    EXPECT_EQ(down.exit_status, 0);
    // The port is echoed once for all three runs.
    EXPECT_EQ(down.out, std::to_string(port) + "\n");
    EXPECT_EQ(down.err, "");
    // 4 payloads of "abc", 24 bytes.
    const std::string record = send_record("Downloading: \r\n", 4, 24);
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")), record + record + record))
        << read_file(dir.file("serverlogdown.txt"));

    // Upload without --runs: a stream of no payload between two others is
    // a run of its own, while the 99 end markers after the first of each
    // burst start none. A stop between runs keeps every record complete.
    Process up = start(hub, {"--serve", std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    for (const char* count : {"5", "0", "7"})
        EXPECT_EQ(run(tap, {std::to_string(port), host, count, "0", "xy"}, dir.path).exit_status, 0);
    const std::string up_log = dir.file("serverlogup.txt");
    // Waits up to 5 s for three receive summaries.
    EXPECT_TRUE(wait_for_records(up_log, "Bytes Received", 3, 5000));
    usleep(300000);  // the last burst is over: a fourth record would show now
    signal_process(up, SIGTERM);
    finish(up, 10000);
    // SIGTERM ends the served hub with 128 plus its number.
    EXPECT_EQ(up.exit_status, 128 + SIGTERM);
    EXPECT_EQ(up.out, "");
    // 5 and 7 payloads of "xy" at 5 bytes each: 25 and 35.
    EXPECT_TRUE(matches(read_file(up_log), receive_record("Uploading:\r\n", 5, 25) +
                                               receive_record("Uploading:\r\n", 0, 0) +
                                               receive_record("Uploading:\r\n", 7, 35)))
        << read_file(up_log);

    // A stop while a served download waits: no record begun, none lost.
    Process waiting = start(hub, {"--serve", "--allow", client_address, std::to_string(port), "1", "0", "m"},
                            dir.path);
    // The port echo and then the bind show that the hub is waiting before the signal arrives.
    ASSERT_TRUE(wait_for_output(waiting, std::to_string(port) + "\n", 10000));
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    signal_process(waiting, SIGINT);
    finish(waiting, 10000);
    EXPECT_EQ(waiting.exit_status, 128 + SIGINT);
    // The log still holds only the three earlier records.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogdown.txt")), record + record + record));
}

TEST_F(Programs, AFailedServedRunIsSaidAndServingGoesOn) {
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    // Three served runs in upload mode, without --allow.
    Process up = start(hub, {"--serve", "--runs", "3", std::to_string(port)}, dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    // A datagram longer than the receive buffer fails the receive as a
    // single run's would: first before anything began, then after one
    // payload, mid-record.
    Peer peer;
    // An oversized datagram before any payload fails run 1 before its record begins.
    peer.send(port, std::string(5000, 'z'));
    ASSERT_TRUE(wait_for_error(up, "began; serving goes on", 10000)) << up.err;
    // One payload and then an oversized datagram: run 2 fails with its record begun.
    peer.send(port, with_nul("one\r\n"));
    peer.send(port, std::string(5000, 'z'));
    ASSERT_TRUE(wait_for_error(up, "unfinished; serving goes on", 10000)) << up.err;
    // Each failure is one numbered line on standard error.
    EXPECT_EQ(up.err,
              "pulsehub: run 1 failed before its record began; serving goes on\n"
              "pulsehub: run 2 failed and its record stays unfinished; serving goes on\n");
    // The third run completes and ends serving.
    const Process client = run(tap, {std::to_string(port), host, "3", "0", "ok"}, dir.path);
    EXPECT_EQ(client.exit_status, 0);
    finish(up, 10000);
    // Each failed run prints the usual failure message.
    EXPECT_EQ(up.out, "Could not receive datagram.\nCould not receive datagram.\n");
    EXPECT_EQ(up.exit_status, 1) << "the first failure's status";
    // The cut record ends its line, so the next header stands on its own.
    EXPECT_TRUE(matches(read_file(dir.file("serverlogup.txt")),
                        "Uploading:\r\n" + time_line + "Delay times: \r\n" +
                            receive_record("Uploading:\r\n", 3, 15)))
        << read_file(dir.file("serverlogup.txt"));
}

TEST_F(Programs, AServedDownloadAnswersOnlyAllowedSourcesWithinTheirLimit) {
    const std::string host = host_address_text();
    const std::uint16_t port = free_port();
    // Two runs, at most one start a minute per source, and an allow list of a /24 prefix and one
    // single address.
    Process down = start(hub, {"--serve", "--runs", "2", "--max-starts", "1", "--allow", "127.0.15.0/24",
                               "--allow", "127.0.16.1", std::to_string(port), "3", "0", "m"},
                         dir.path);
    ASSERT_TRUE(wait_for_bound_port(port, 20000));
    const std::string start_bytes = with_nul("START\r\n");
    const std::string log = dir.file("serverlogdown.txt");
    AddressedSocket first(client_address);    // in the prefix
    AddressedSocket second("127.0.16.1");     // allowed by itself
    first.send(host, port, start_bytes);
    // Waits for the first run's record.
    ASSERT_TRUE(wait_for_records(log, "Bytes Sent", 1, 10000));
    // 3 payloads and 100 end markers, drained until 1.5 s of quiet.
    EXPECT_EQ(drain_socket(first, 1500), 3 + 100);
    // Beyond its limit: refused, said once however often it asks.
    for (int i = 0; i < 3; ++i) first.send(host, port, start_bytes);
    ASSERT_TRUE(wait_for_error(down, "beyond 1 a minute", 10000));
    // None of them is answered.
    EXPECT_FALSE(first.receives_within(500));
    // Outside the list: dropped without a word.
    AddressedSocket outsider("127.0.17.1");
    outsider.send(host, port, start_bytes);
    // Outside both entries: no stream, and the final standard error check shows no message.
    EXPECT_FALSE(outsider.receives_within(300));
    // The second allowed source's run is the second of --runs 2, so the hub then ends with status
    // 0.
    second.send(host, port, start_bytes);
    finish(down, 20000);
    EXPECT_EQ(down.exit_status, 0);
    EXPECT_EQ(drain_socket(second, 300), 3 + 100);
    // No late stream reaches first.
    EXPECT_FALSE(first.receives_within(0));
    EXPECT_EQ(down.err,
              "pulsehub: refused the start requests of 127.0.15.2 beyond 1 a minute; no stream goes "
              "there until its limit allows\n");
    // Two records of 3 payloads at 4 bytes each: "Bytes Sent: 12".
    EXPECT_EQ(count_of(read_file(log), "Bytes Sent: 12"), 2);
}

}  // namespace
