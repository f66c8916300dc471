// The measurement runs and their records on disk, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "measure.h"
#include "run_extras.h"

using namespace pulse;

namespace {

namespace fs = std::filesystem;

const std::string time_line = "Beginning Time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n";

struct Folder {
    fs::path path;
    Folder() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = fs::temp_directory_path() / ("pulse-unit-" + std::to_string(stamp));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The endpoint under test and a peer socket that knows the endpoint's port.
struct Pair {
    Endpoint endpoint;
    platform::socket_handle peer = platform::no_socket;
    platform::Address peer_address{};
    platform::Address endpoint_address{};
    Pair() {
        open_endpoint(endpoint, 0, "bind failed\n");
        unsigned char octets[4];
        EXPECT_TRUE(platform::net_start());
        EXPECT_TRUE(platform::host_address(octets));
        peer = platform::udp_socket();
        platform::grow_receive_buffer(peer);
        for (std::uint16_t port = 42000; port < 43000; ++port) {
            peer_address = make_address(octets, port);
            if (platform::bind_socket(peer, peer_address)) break;
        }
        // The endpoint's port is the system's choice: learn it from a datagram.
        EXPECT_TRUE(send_datagram(endpoint, peer_address, "hello", 5));
        EXPECT_EQ(receive(), std::string("hello\0", 6));
    }
    ~Pair() {
        close_endpoint(endpoint);
        platform::close_socket(peer);
        platform::net_stop();
    }
    std::string receive() {
        char buffer[8192];
        const long n = platform::receive_from(peer, buffer, sizeof buffer, endpoint_address);
        return n < 0 ? std::string("<failed>") : std::string(buffer, static_cast<std::size_t>(n));
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(platform::send_to(peer, bytes.data(), bytes.size(), endpoint_address),
                  static_cast<long>(bytes.size()));
    }
};

TEST(SendRun, WritesTheRecordAndSendsPayloadsThenTheBurst) {
    Folder folder;
    Pair pair;
    const std::string name = folder.file("clientlogup.txt");
    static RunLog log;
    open_run_log(log, name.c_str(), "Uploading\nClient IP address: 127.0.0.1\n", &pair.endpoint);
    const std::uint32_t start = write_start_time(log, &pair.endpoint);
    const auto began = std::chrono::steady_clock::now();
    send_run(pair.endpoint, pair.peer_address, log, start, 3, 2.9, "abc\r\n", 5);
    const auto took = std::chrono::steady_clock::now() - began;

    EXPECT_TRUE(pair.endpoint.released);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pair.receive(), std::string("abc\r\n\0", 6)) << i;
    for (int i = 0; i < end_marker_count; ++i)
        ASSERT_EQ(pair.receive(), std::string("THE END\r\n\0", 10)) << i;
    // 100 pauses of 10 ms, generously bounded.
    EXPECT_GE(took, std::chrono::milliseconds(1000));

    const std::string record = read_all(name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record, m,
                                 std::regex("Uploading\r\nClient IP address: 127\\.0\\.0\\.1\r\n" +
                                            time_line +
                                            "Delay Times: ([0-9]+) ([0-9]+) ([0-9]+) \r\n"
                                            "Elapsed Time: ([0-9]+) ms\r\n"
                                            "Datagrams Sent: 3\r\nBytes Sent: 18\r\n")))
        << record;
    // A pause of 2.9 ms sleeps 2 ms before each send, the first included.
    for (int i = 1; i <= 3; ++i) EXPECT_GE(std::stoul(m[i].str()), 2u);
    EXPECT_GE(std::stoul(m[4].str()), 6u);
    EXPECT_LT(std::stoul(m[4].str()), 1000u);  // the burst comes after the end mark
}

TEST(SendRun, NoPayloadsStillSendsTheBurst) {
    for (const std::int32_t requested : {0, -7}) {
        Folder folder;
        Pair pair;
        const std::string name = folder.file("serverlogdown.txt");
        static RunLog log;
        open_run_log(log, name.c_str(), "Downloading: \n", &pair.endpoint);
        send_run(pair.endpoint, pair.peer_address, log, write_start_time(log, &pair.endpoint),
                 requested, 0, "x\r\n", 3);
        for (int i = 0; i < end_marker_count; ++i)
            ASSERT_EQ(pair.receive(), std::string("THE END\r\n\0", 10)) << i;
        EXPECT_TRUE(std::regex_match(read_all(name),
                                     std::regex("Downloading: \r\n" + time_line +
                                                "Delay Times: \r\nElapsed Time: [0-9]+ ms\r\n"
                                                "Datagrams Sent: 0\r\nBytes Sent: 0\r\n")))
            << requested;
    }
}

TEST(SendRun, AFailedEndMarkerReleasesTheEndpointAndTheRunStillCompletes) {
    Folder folder;
    Pair pair;
    const std::string name = folder.file("serverlogdown.txt");
    platform::Address nowhere = pair.peer_address;
    nowhere.v4.sin_port = 0;  // no destination: every send fails
    static RunLog log;
    open_run_log(log, name.c_str(), "Downloading: \n", &pair.endpoint);
    const auto began = std::chrono::steady_clock::now();
    send_run(pair.endpoint, nowhere, log, write_start_time(log, &pair.endpoint), 0, 0, "x\r\n", 3);
    // The remaining rounds keep their pauses after the release.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
    EXPECT_TRUE(pair.endpoint.released);
    EXPECT_EQ(pair.endpoint.socket, platform::no_socket);
    EXPECT_TRUE(std::regex_match(read_all(name),
                                 std::regex("Downloading: \r\n" + time_line +
                                            "Delay Times: \r\nElapsed Time: [0-9]+ ms\r\n"
                                            "Datagrams Sent: 0\r\nBytes Sent: 0\r\n")));
}

TEST(ReceiveRun, CountsEverythingUntilTheFirstEndMarker) {
    Folder folder;
    Pair pair;
    const std::string name = folder.file("serverlogup.txt");
    pair.send(std::string("ab\r\n\0", 5));
    pair.send("");                                 // counted, 0 bytes
    pair.send(std::string("START\r\n\0", 8));      // an ordinary datagram here
    pair.send(std::string("THE END\r\n\0xy", 12));  // ends the run, not counted
    pair.send(std::string("late\r\n\0", 7));       // never read

    static RunLog log;
    open_run_log(log, name.c_str(), "Uploading:\n", &pair.endpoint);
    receive_run(pair.endpoint, log, write_start_time(log, &pair.endpoint));
    EXPECT_TRUE(pair.endpoint.released);
    EXPECT_TRUE(std::regex_match(read_all(name),
                                 std::regex("Uploading:\r\n" + time_line +
                                            "Delay times: [0-9]+ [0-9]+ \r\n"
                                            "Elapsed Time: [0-9]+ ms \r\n"
                                            "Datagrams received: 3 \r\nBytes Received: 13 \r\n")))
        << read_all(name);
}

TEST(ReceiveRun, OnlyAnEndMarkerLeavesNoDelayLine) {
    Folder folder;
    const std::string name = folder.file("clientlogdown.txt");
    for (int run = 0; run < 2; ++run) {  // the second record is appended
        Pair pair;
        if (run == 1) pair.send(std::string("one\r\n\0", 6));
        pair.send(std::string("THE END\r\n\0", 10));
        static RunLog log;
        open_run_log(log, name.c_str(), "Downloading\nClient IP address: 127.0.0.1\n",
                     &pair.endpoint);
        receive_run(pair.endpoint, log, write_start_time(log, &pair.endpoint));
    }
    const std::string header = "Downloading\r\nClient IP address: 127\\.0\\.0\\.1\r\n" + time_line;
    EXPECT_TRUE(std::regex_match(
        read_all(name),
        std::regex(header +
                   "\r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 0 \r\nBytes Received: 0 \r\n" +
                   header +
                   "Delay times: \r\nElapsed Time: [0-9]+ ms \r\nDatagrams received: 1 \r\n"
                   "Bytes Received: 6 \r\n")))
        << read_all(name);
}

TEST(Log, EveryLineFeedIsStoredAsCrLf) {
    Folder folder;
    const std::string name = folder.file("log.txt");
    static RunLog log;
    open_run_log(log, name.c_str(), "a\nb\n", nullptr);
    write_log_text(log, "\nc");
    write_delay(log, 0);
    write_delay(log, 4294967295u);
    write_log_text(log, "\n\n");
    ASSERT_TRUE(close_run_log(log));
    EXPECT_EQ(read_all(name), "a\r\nb\r\n\r\nc0 4294967295 \r\n\r\n");
}

// A record that an earlier run left in the middle of a line (a full disk,
// a kill) must not swallow the next header into that line.
TEST(Log, ANewRecordStartsOnALineOfItsOwn) {
    const struct {
        const char* name;
        std::string before;
        std::string between;
    } cases[] = {
        {"no file yet", "", ""},
        {"empty file", "", ""},
        {"complete record", "x\r\n", ""},
        {"cut in a number", "Delay times: 12 3", "\r\n"},
        {"cut after a space", "Delay times: 12 ", "\r\n"},
        {"cut between CR and LF", "Bytes Received: 6 \r", "\n"},
        {"a bare line feed", "x\n", ""},
    };
    for (const auto& c : cases) {
        Folder folder;
        const std::string name = folder.file("log.txt");
        if (std::string(c.name) != "no file yet") std::ofstream(name, std::ios::binary) << c.before;
        static RunLog log;
        open_run_log(log, name.c_str(), "Uploading:\n", nullptr);
        ASSERT_TRUE(close_run_log(log));
        EXPECT_EQ(read_all(name), c.before + c.between + "Uploading:\r\n") << c.name;
    }
}

// One run holds its log for as long as it has it open; a second open of
// the same file is refused until then, and only then.
TEST(Log, AnOpenLogIsLockedAgainstAnotherRun) {
    Folder folder;
    const std::string name = folder.file("log.txt");
    std::FILE* first = std::fopen(name.c_str(), "ab");
    std::FILE* second = std::fopen(name.c_str(), "ab");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(platform::lock_file(first), platform::FileLock::locked);
    EXPECT_EQ(platform::lock_file(second), platform::FileLock::lock_busy);
    // The holder still writes, and others still read.
    ASSERT_GE(std::fputs("abc", first), 0);
    ASSERT_EQ(std::fflush(first), 0);
    EXPECT_EQ(read_all(name), "abc");
    std::fclose(first);
    EXPECT_EQ(platform::lock_file(second), platform::FileLock::locked);
    std::fclose(second);
}

// The log collects its text in blocks: a long record must reach the file
// whole and in order across every block boundary, also when one piece of
// text is larger than a block.
TEST(Log, ARecordOfManyBlocksArrivesWholeAndInOrder) {
    Folder folder;
    const std::string name = folder.file("long.txt");
    static RunLog log;
    open_run_log(log, name.c_str(), "Uploading:\n", nullptr);
    std::string expected = "Uploading:\r\n";
    for (std::uint32_t i = 0; i < 40000; ++i) {
        const std::uint32_t delay = (i * 2654435761u) >> (i % 32);  // every width, 1 to 10 digits
        write_delay(log, delay);
        expected += std::to_string(delay) + " ";
        if (i % 9973 == 0) {
            write_log_text(log, "\nline\n");
            expected += "\r\nline\r\n";
        }
    }
    const std::string big(sizeof log.out.buffer + 123, 'x');
    write_log_text(log, big.c_str());
    expected += big;
    write_log_text(log, "\nend\n");
    expected += "\r\nend\r\n";
    ASSERT_TRUE(close_run_log(log));
    const std::string written = read_all(name);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

// Collected text goes out a second after the last hand-off, less the time
// the loop is busy between two questions, on the wrapping millisecond tick
// (also across its wrap); with nothing collected a receive waits without a
// limit, so an idle run never wakes up.
TEST(Log, CollectedTextGoesOutWhenDueAlsoAcrossTheTickWrap) {
    const struct {
        std::uint32_t start;
        std::uint32_t busy_ms;
        std::uint32_t due_after_ms;
    } cases[] = {
        {1000, 0, 1000},
        {0xFFFFFE00u, 0, 1000},    // due after the wrap
        {0xFFFFFF00u, 300, 700},   // a send pausing 300 ms between datagrams
        {5, 5000, 0},              // pausing longer than a second: every datagram
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Folder folder;
        const std::string name = folder.file("log.txt");
        static RunLog log;
        open_run_log(log, name.c_str(), "h\n", nullptr);
        Endpoint endpoint;
        RunExtras extras;
        EXPECT_EQ(begin_extras(extras, log, endpoint, c.start, true, c.busy_ms, nullptr), -1);
        write_delay(log, 7);
        const std::uint32_t due = c.start + c.due_after_ms;
        if (c.due_after_ms > 0) {
            EXPECT_EQ(extras_turn(extras, c.start + 1, 0, 0, 0),
                      static_cast<int>(c.due_after_ms - 1));
            EXPECT_EQ(extras_turn(extras, due - 1, 0, 0, 0), 1);
            EXPECT_EQ(read_all(name), "h\r\n");
        }
        EXPECT_EQ(extras_turn(extras, due, 0, 0, 0), -1);
        EXPECT_EQ(read_all(name), "h\r\n7 ");
        ASSERT_TRUE(close_run_log(log));
    }
}

}  // namespace
