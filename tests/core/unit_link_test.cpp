// The datagram link and the argument checks, through the platform layer
// only, so that these tests run wherever the programs do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "measure.h"

using namespace pulse;

namespace {

// A second socket on the host's address, on the first free port of a range.
struct LinkPeer {
    // Tests the datagram endpoint, marker recognition, tick arithmetic, pauses, number text and
    // the argument parsers, calling only the platform layer. LinkPeer opens a plain UDP socket on
    // the host's own address at the first port from 41000 to 41999 that binds, receives whatever
    // an Endpoint sends, and on destruction closes it and stops networking. A test that needs the
    // endpoint's address has it send first, so the peer learns it from receive_from. expect_parses
    // holds each parser to a table of texts, accepted or not, and the values read.
    platform::socket_handle socket = platform::no_socket;
    platform::Address address{};
    // net_start comes before any socket call and is paired with net_stop in the destructor.
    LinkPeer() {
        unsigned char octets[4];
        EXPECT_TRUE(platform::net_start());
        EXPECT_TRUE(platform::host_address(octets));
        socket = platform::udp_socket();
        // Returns on the first port that binds; if none does, the failure is recorded and the peer
        // keeps the last address tried.
        for (std::uint16_t port = 41000; port < 42000; ++port) {
            address = make_address(octets, port);
            if (platform::bind_socket(socket, address)) return;
        }
        ADD_FAILURE() << "no free port for the peer";
    }
    ~LinkPeer() {
        platform::close_socket(socket);
        platform::net_stop();
    }
    // A failed receive becomes "<failed>", so the comparison that follows fails with readable
    // text.
    std::string receive() {
        char buffer[8192];
        platform::Address from{};
        const long n = platform::receive_from(socket, buffer, sizeof buffer, from);
        return n < 0 ? std::string("<failed>") : std::string(buffer, static_cast<std::size_t>(n));
    }
};

// Lengths passed exclude the NUL, yet each datagram arrives one byte longer with it: "abc\r\n" is
// sent as 5 and received as 6 bytes.
TEST(Link, DatagramsCarryTheirTextAndOneNul) {
    Endpoint endpoint;
    open_endpoint(endpoint, 0, "bind failed\n");
    LinkPeer peer;
    ASSERT_TRUE(send_datagram(endpoint, peer.address, start_request, sizeof start_request - 1));
    ASSERT_TRUE(send_datagram(endpoint, peer.address, "abc\r\n", 5));
    ASSERT_TRUE(send_datagram(endpoint, peer.address, "\r\n", 2));
    EXPECT_EQ(peer.receive(), std::string("START\r\n\0", 8));
    EXPECT_EQ(peer.receive(), std::string("abc\r\n\0", 6));
    EXPECT_EQ(peer.receive(), std::string("\r\n\0", 3));
    close_endpoint(endpoint);
    // Closing twice leaves the endpoint released, and sending after release fails.
    close_endpoint(endpoint);  // a second release does nothing
    EXPECT_TRUE(endpoint.released);
    EXPECT_FALSE(send_datagram(endpoint, peer.address, "x", 1));
}

// Three datagrams queued in order: exactly receive_buffer_size bytes is taken whole, one byte more
// is reported as receive_failed, and an empty one returns 0.
TEST(Link, ReceiveRejectsADatagramLongerThanTheBuffer) {
    Endpoint endpoint;
    open_endpoint(endpoint, 0, "bind failed\n");
    LinkPeer peer;
    // Learn the endpoint's port by having it speak first.
    ASSERT_TRUE(send_datagram(endpoint, peer.address, "hi", 2));
    char scratch[64];
    platform::Address endpoint_address{};
    // "hi" arrives as 3 bytes because send_datagram adds the NUL.
    ASSERT_EQ(platform::receive_from(peer.socket, scratch, sizeof scratch, endpoint_address), 3);

    // Static keeps a buffer of receive_buffer_size off the stack.
    static char buffer[receive_buffer_size];
    platform::Address sender{};
    const std::string exact(receive_buffer_size, 'x');
    const std::string over(receive_buffer_size + 1, 'y');
    ASSERT_EQ(platform::send_to(peer.socket, exact.data(), exact.size(), endpoint_address),
              static_cast<long>(exact.size()));
    ASSERT_EQ(platform::send_to(peer.socket, over.data(), over.size(), endpoint_address),
              static_cast<long>(over.size()));
    ASSERT_EQ(platform::send_to(peer.socket, "", 0, endpoint_address), 0);
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender), static_cast<long>(receive_buffer_size));
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender), platform::receive_failed);
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender), 0);
    // sender holds the address of the last datagram, which is the peer's.
    EXPECT_EQ(std::memcmp(&sender.v4.sin_addr, &peer.address.v4.sin_addr, 4), 0);
    EXPECT_EQ(sender.v4.sin_port, peer.address.v4.sin_port);
    close_endpoint(endpoint);
}

// A receive with a wait limit comes back when nothing arrives (so a run can
// hand its log text to the file in a lull), and still takes a datagram
// that is there.
TEST(Link, AReceiveWithAWaitLimitComesBackWhenNothingArrives) {
    Endpoint endpoint;
    open_endpoint(endpoint, 0, "bind failed\n");
    LinkPeer peer;
    ASSERT_TRUE(send_datagram(endpoint, peer.address, "hi", 2));
    char scratch[64];
    platform::Address endpoint_address{};
    ASSERT_EQ(platform::receive_from(peer.socket, scratch, sizeof scratch, endpoint_address), 3);

    static char buffer[receive_buffer_size];
    platform::Address sender{};
    const auto begin = std::chrono::steady_clock::now();
    // A 50 ms limit with nothing queued must return receive_timed_out; the five-second bound only
    // catches a receive that blocked.
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender, 50), platform::receive_timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ASSERT_EQ(platform::send_to(peer.socket, "abc", 3, endpoint_address), 3);
    // Raw send_to adds no NUL, so "abc" is received as 3 bytes.
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender, 5000), 3);
    // A zero limit with nothing queued also returns receive_timed_out instead of blocking.
    EXPECT_EQ(receive_datagram(endpoint, buffer, sender, 0), platform::receive_timed_out);
    close_endpoint(endpoint);
}

struct MarkerCase {
    const char* name;
    std::string bytes;
    bool is_end_marker;
};

TEST(Link, MarkerRecognitionReadsOnlyWhatArrived) {
    const MarkerCase cases[] = {
        {"exact marker", std::string("THE END\r\n\0", 10), true},
        {"marker, NUL, more bytes", std::string("THE END\r\n\0junk", 14), true},
        {"marker without NUL", "THE END\r\n", true},
        {"wrong case", std::string("the end\r\n\0", 10), false},
        {"missing CR LF", std::string("THE END\0", 8), false},
        {"missing CR", std::string("THE END\n\0", 9), false},
        {"longer text", std::string("THE END\r\nX\0", 11), false},
        {"prefix only", std::string("THE EN", 6), false},
        {"empty datagram", "", false},
        {"NUL first", std::string("\0THE END\r\n", 10), false},
    };
    for (const auto& c : cases) {
        // Each case lands in a buffer an earlier, longer datagram left full.
        char buffer[receive_buffer_size];
        // Filling with 'Z' means any byte past the given length differs from the marker, so a
        // match can come only from bytes that arrived.
        std::memset(buffer, 'Z', sizeof buffer);
        std::memcpy(buffer, c.bytes.data(), c.bytes.size());
        // The marker matches with or without its NUL, and bytes after the NUL are ignored; any
        // text between CR LF and the NUL refuses it.
        EXPECT_EQ(is_marker(buffer, static_cast<long>(c.bytes.size()), end_marker), c.is_end_marker)
            << c.name;
    }
}

TEST(Link, AShortDatagramIsNotCompletedByBytesOfAnEarlierOne) {
    char buffer[receive_buffer_size];
    const std::string first("THE END\r\n\0", 10);
    std::memcpy(buffer, first.data(), first.size());
    // The buffer still holds the earlier full marker, but a length of 3 must stop the match at
    // "THE".
    std::memcpy(buffer, "THE", 3);  // the next datagram: 3 bytes, no NUL
    EXPECT_FALSE(is_marker(buffer, 3, end_marker));
    std::memcpy(buffer, "START\r\n", 7);  // 7 bytes, its NUL never arrived
    // Seven bytes "START\r\n" match start_request though the byte after them is left from the
    // earlier datagram.
    EXPECT_TRUE(is_marker(buffer, 7, start_request));
    EXPECT_FALSE(is_marker(buffer, 7, end_marker));
}

// elapsed_value is b minus a modulo 2^32, so 250 then 100 gives 4294967146; delay_value is the
// shorter distance either way, so the same pair gives 150. From 4294967290 to 5 both are 11 (6 to
// wrap, then 5). From 10 to 2147483659 elapsed is 2147483649, past half the range, so delay is
// 4294967296 minus that, 2147483647.
TEST(Ticks, DelayAndElapsedAreRightAcrossTheWrap) {
    struct Case {
        std::uint32_t a, b, delay, elapsed;
    } cases[] = {
        {100, 250, 150, 150},
        {250, 100, 150, 4294967146u},  // ticks out of order: magnitude
        {4294967290u, 5, 11, 11},      // wrap between the two ticks
        {4294967295u, 0, 1, 1},
        {0, 0, 0, 0},
        {0, 2147483647u, 2147483647u, 2147483647u},
        {0, 2147483648u, 2147483648u, 2147483648u},  // no positive counterpart
        {10, 2147483659u, 2147483647u, 2147483649u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delay_value(c.a, c.b), c.delay) << c.a << " " << c.b;
        EXPECT_EQ(elapsed_value(c.a, c.b), c.elapsed) << c.a << " " << c.b;
    }
}

TEST(Ticks, TickAdvancesInMilliseconds) {
    const std::uint32_t before = platform::tick_ms();
    EXPECT_TRUE(platform::pause_ms(20));
    const std::uint32_t after = platform::tick_ms();
    // A 20 ms pause must show at least 20 ticks; the 5000 upper bound only catches a stuck clock.
    EXPECT_GE(elapsed_value(before, after), 20u);
    EXPECT_LT(elapsed_value(before, after), 5000u);
    // A zero-length pause is allowed and reports success.
    EXPECT_TRUE(platform::pause_ms(0));
}

// A pause wakes early and watches the clock for the rest: it must still
// never end before its length is over.
TEST(Ticks, APauseNeverEndsEarly) {
    // Short lengths are where an early wake-up would show, so each runs five times.
    for (const std::uint32_t ms : {1u, 2u, 5u, 1u}) {
        for (int round = 0; round < 5; ++round) {
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_TRUE(platform::pause_ms(ms));
            const auto lasted = std::chrono::steady_clock::now() - begin;
            EXPECT_GE(lasted, std::chrono::milliseconds(ms)) << ms << " ms";
            EXPECT_LT(lasted, std::chrono::milliseconds(ms + 2000)) << ms << " ms";
        }
    }
}

TEST(Text, TostringIsPlainDecimal) {
    const struct {
        std::uint64_t value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"},
                 {4294967296ull, "4294967296"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const auto& c : cases) {
        // The length must match the text, checked across the 32-bit boundary up to the largest
        // 64-bit value.
        const NumberText t = tostring(c.value);
        EXPECT_STREQ(t.text, c.text);
        EXPECT_EQ(t.length, std::strlen(c.text));
    }
}

// Holds `parse` to a table of cases: whether it takes each text and, where
// it does, the value it reads. The value starts at `unset`, so that a parser
// that takes a text without writing its value is caught.
template <typename Value, typename Case, std::size_t N>
void expect_parses(bool (*parse)(const char*, Value&), const Case (&cases)[N], Value unset) {
    // Each case sets value to unset first; values are compared only for texts that are accepted.
    for (const Case& c : cases) {
        Value value = unset;
        EXPECT_EQ(parse(c.text, value), c.valid) << "'" << c.text << "'";
        if (!c.valid) continue;
        // Floating values are compared to within a few units in the last place, integers exactly.
        if constexpr (std::is_floating_point_v<Value>) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Arguments, Ports) {
    const struct {
        const char* text;
        bool valid;
        std::uint16_t value;
    } cases[] = {{"0", true, 0},       {"65535", true, 65535}, {" 8080 ", true, 8080},
                 {"+80", true, 80},     {"-0", true, 0},        {"65536", false, 0},
                 {"-1", false, 0},      {"abc", false, 0},      {"80x", false, 0},
                 {"", false, 0},        {" ", false, 0},        {"8 0", false, 0},
                 {"99999999999999999999", false, 0},           {"1.5", false, 0}};
    // Surrounding whitespace and a sign are accepted; inner spaces, fractions and values above
    // 65535 are refused. Starting at 1 catches a parse of "0" that never writes.
    expect_parses(parse_port, cases, std::uint16_t{1});
}

// The full signed 32-bit range is accepted; the lowest value is written as -2147483647 - 1 because
// 2147483648 alone does not fit an int.
TEST(Arguments, Counts) {
    const struct {
        const char* text;
        bool valid;
        std::int32_t value;
    } cases[] = {{"0", true, 0},
                 {"1000000", true, 1000000},
                 {"-5", true, -5},
                 {" +3\t", true, 3},
                 {"2147483647", true, 2147483647},
                 {"-2147483648", true, -2147483647 - 1},
                 {"2147483648", false, 0},
                 {"-2147483649", false, 0},
                 {"1e3", false, 0},
                 {"ten", false, 0},
                 {"", false, 0}};
    expect_parses(parse_count, cases, std::int32_t{1});
}

// A pause must be from 0 to below 2^32 and is refused as nan, inf, hex or a comma. Where the text
// is below 2^32 but its nearest double is 2^32, 4294967295.0 is expected; texts at or above 2^32
// are refused. Underflow to zero is accepted, overflow is not. unset is -1.0 because no negative
// is accepted.
TEST(Arguments, Pauses) {
    const struct {
        const char* text;
        bool valid;
        double value;
    } cases[] = {{"0", true, 0},          {"2.9", true, 2.9},         {"0.5", true, 0.5},
                 {" 10 ", true, 10},      {"+1", true, 1},            {"1e3", true, 1000},
                 {"2.5E-1", true, 0.25},  {".5", true, 0.5},          {"5.", true, 5},
                 {"-0", true, 0},         {"4294967295.5", true, 4294967295.5},
                 {"4294967296", false, 0}, {"-1", false, 0},          {"-0.5", false, 0},
                 {"nan", false, 0},       {"inf", false, 0},          {"0x10", false, 0},
                 {"1e", false, 0},        {"1,5", false, 0},          {"", false, 0},
                 {".", false, 0},         {"1e400", false, 0},
                 // The whole part decides, also where the nearest double
                 // of the text is 2^32 itself.
                 {"4294967295.9999999", true, 4294967295.0},
                 {"4294967295.99999999999999999999", true, 4294967295.0},
                 {"0.000000000429496729599999999e19", true, 4294967295.0},
                 {"42949672959999999e-7", true, 4294967295.0},
                 {"0004294967295.5", true, 4294967295.5},
                 {"42949672960e-1", false, 0},  {"4294967296.0000001", false, 0},
                 {"0.1e-99999999999", true, 0}, {"1e-400", true, 0}};
    expect_parses(parse_pause, cases, -1.0);
}

TEST(Arguments, ServerAddresses) {
    const struct {
        const char* text;
        bool valid;
        unsigned char octets[4];
    } cases[] = {{"127.0.0.1", true, {127, 0, 0, 1}},
                 {" 10.1.2.3 ", true, {10, 1, 2, 3}},
                 {"255.255.255.255", true, {255, 255, 255, 255}},
                 {"0.0.0.0", true, {0, 0, 0, 0}},
                 {"010.001.0.9", true, {10, 1, 0, 9}},  // decimal, never octal
                 {"1.2.3", false, {}},
                 {"1.2.3.256", false, {}},
                 {"1.2.3.4x", false, {}},
                 {"1.2.3.4.5", false, {}},
                 {"1..2.3", false, {}},
                 {"a.b.c.d", false, {}},
                 {"-1.2.3.4", false, {}},
                 {"1. 2.3.4", false, {}},
                 {"localhost", false, {}},
                 {"", false, {}}};
    for (const auto& c : cases) {
        // Starts as 9s so an accepted text that left octets unwritten would be caught.
        unsigned char octets[4] = {9, 9, 9, 9};
        EXPECT_EQ(parse_address(c.text, octets), c.valid) << "'" << c.text << "'";
        if (c.valid) {
            EXPECT_EQ(std::memcmp(octets, c.octets, 4), 0) << c.text;
        }
    }
}

TEST(Arguments, DestinationAddressIsTheSixteenByteRecord) {
    const unsigned char octets[4] = {192, 0, 2, 7};
    // 0x1234 lands as bytes 0x12, 0x34 in network order right after the family.
    const platform::Address a = make_address(octets, 0x1234);
    // The record holds either family; an IPv4 one goes to the system as
    // the 16-byte record alone.
    ASSERT_EQ(sizeof a.v4, 16u);
    EXPECT_EQ(static_cast<std::size_t>(platform::address_length(a)), std::size_t{16});
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
    // After the two family bytes come the port, the four octets and eight zero bytes.
    const unsigned char expected_tail[] = {0x12, 0x34, 192, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(a.v4.sin_family, AF_INET);
    EXPECT_EQ(std::memcmp(bytes + 2, expected_tail, sizeof expected_tail), 0);
}

}  // namespace
