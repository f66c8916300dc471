// IPv6 under -6: literals and their text, the options that take addresses,
// the sources --allow admits and the limit on starts per source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "measure.h"

using namespace pulse;

namespace {

// Tests the library's IPv6 handling under -6. It covers how parse_address6 reads literals and
// zones, how address_text writes them back in shortest form (bracketed when a port is added), how
// read_options reads --bind and --allow in the family -6 picks, how parse_allow_entry6 and allows
// match sources against prefixes, and how ask_start keeps IPv6 sources apart. Parsed addresses go
// through text_of, so each round trip is checked as text. read keeps argv in statics so the
// pointers it hands read_options outlive the call.
std::string text_of(const unsigned char bytes[16], std::uint32_t scope, bool with_port) {
    // The port is fixed at 5001, which is why every expected text with a port ends in ":5001".
    return address_text(platform::make_socket_address(6, bytes, 5001, scope), with_port).text;
}

TEST(Ipv6Literal, ReadsEveryFormAndWritesTheShortestText) {
    const struct {
        const char* text;
        const char* shortest;  // as written back, or nullptr when refused
    } cases[] = {
        {"2001:db8::2", "2001:db8::2"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0002", "2001:db8::2"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},      // the longer run of zeros
        {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},    // the first of equal runs
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},  // one zero group stays
        {"::ffff:192.0.2.1", "::ffff:c000:201"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1:", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"::1:2:3:4:5:6:7:8", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {" ::1", nullptr},
        {"::1 ", nullptr},
        {"::1.2.3", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"192.0.2.1", nullptr},
        {"[::1]", nullptr},
        {"example.org", nullptr},
    };
    // A case passes when acceptance matches whether a shortest text is given and, if accepted, the
    // text written back equals it; "1:0:0:2:3:0:0:4" shows that of two equal zero runs the first
    // is shortened.
    for (const auto& c : cases) {
        unsigned char bytes[16];
        // A null scope pointer means no zone may appear, so every literal here must be zoneless.
        const bool read = parse_address6(c.text, bytes, nullptr);
        EXPECT_EQ(read, c.shortest != nullptr) << c.text;
        // The text is compared only when both sides agree it was read, so a wrong acceptance is
        // reported once, by the check above.
        if (read && c.shortest != nullptr) {
            EXPECT_EQ(text_of(bytes, 0, false), c.shortest) << c.text;
        }
    }
}

// Only the with-port form of IPv6 gets brackets; the IPv4 record from make_address stays plain
// dotted quad either way.
TEST(Ipv6Literal, TextWithPortIsBracketedAndIpv4StaysDotted) {
    unsigned char bytes[16];
    ASSERT_TRUE(parse_address6("2001:db8::2", bytes, nullptr));
    EXPECT_EQ(text_of(bytes, 0, true), "[2001:db8::2]:5001");
    const unsigned char octets[4] = {192, 0, 2, 7};
    EXPECT_EQ(std::string(address_text(make_address(octets, 80), true).text), "192.0.2.7:80");
    EXPECT_EQ(std::string(address_text(make_address(octets, 80), false).text), "192.0.2.7");
}

#ifndef _WIN32
TEST(Ipv6Literal, ZoneNamesAnInterfaceOfThisHost) {
    // Loopback exists on every Linux host and in every new namespace.
    const std::uint32_t lo = platform::zone_index("lo");
    // Zero is the value for no zone (see the zoneless parse below), so a real interface must have
    // a nonzero index.
    ASSERT_NE(lo, 0u);
    unsigned char bytes[16];
    // Starts at 99 so a parse that forgot to write the scope would be caught.
    std::uint32_t scope = 99;
    ASSERT_TRUE(parse_address6("fe80::1%lo", bytes, &scope));
    EXPECT_EQ(scope, lo);
    // The zone is written back as the interface name, not the index.
    EXPECT_EQ(text_of(bytes, scope, true), "[fe80::1%lo]:5001");
    // The decimal index is accepted too and yields the same scope.
    ASSERT_TRUE(parse_address6(("fe80::1%" + std::to_string(lo)).c_str(), bytes, &scope));
    EXPECT_EQ(scope, lo);
    ASSERT_TRUE(parse_address6("fe80::1", bytes, &scope));
    EXPECT_EQ(scope, 0u);
    // Refused: an empty zone, an unknown name, two zones, and a zone with no address.
    for (const char* bad : {"fe80::1%", "fe80::1%no-such-interface", "fe80::1%lo%lo", "%lo"})
        EXPECT_FALSE(parse_address6(bad, bytes, &scope)) << bad;
    // Where no zone belongs (an --allow entry), none is taken.
    EXPECT_FALSE(parse_address6("fe80::1%lo", bytes, nullptr));
}
#else
TEST(Ipv6Literal, ZoneIsAnInterfaceIndexWrittenInDecimal) {
    // Windows shows zones as indexes ("fe80::1%12"), and writes them so.
    unsigned char bytes[16];
    std::uint32_t scope = 0;
    // On Windows the zone is a decimal interface index and is kept in the text both with and
    // without a port.
    ASSERT_TRUE(parse_address6("fe80::1%12", bytes, &scope));
    EXPECT_EQ(scope, 12u);
    EXPECT_EQ(text_of(bytes, scope, true), "[fe80::1%12]:5001");
    EXPECT_EQ(text_of(bytes, scope, false), "fe80::1%12");
    // Refused: empty zone, index 0, trailing letters, and 4294967296, one past the largest 32-bit
    // value.
    for (const char* bad : {"fe80::1%", "fe80::1%0", "fe80::1%12x", "fe80::1%4294967296", "%12"})
        EXPECT_FALSE(parse_address6(bad, bytes, &scope)) << bad;
    EXPECT_FALSE(parse_address6("fe80::1%12", bytes, nullptr));
}
#endif

// Builds argv with the program name first, as the system would, and sets rules by role: the server
// may bind any address, take --allow and serve, while the client may bind only a unicast address.
Options read(std::vector<std::string> words, bool server) {
    // Static so the strings behind argv stay alive after read returns; each call replaces the
    // previous words.
    static std::vector<std::string> kept;
    kept = std::move(words);
    kept.insert(kept.begin(), server ? "pulsehub" : "pulsetap");
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& w : kept) argv.push_back(w.data());
    OptionRules rules;
    rules.bind_any = server;
    rules.bind_unicast = !server;
    rules.allow = server;
    rules.serve = server;
    return read_options(static_cast<int>(argv.size()), argv.data(), rules);
}

// A link-local address with a zone as each system writes it.
#ifdef _WIN32
constexpr const char* link_local = "fe80::1%1";
#else
// A zone that exists on each system: the loopback name elsewhere, index 1 on Windows.
constexpr const char* link_local = "fe80::1%lo";
#endif

// Each case gives the words, the role, and either the expected family, bind text and first
// positional index, or the name of the refused option; "::" and "ff02::1" are refused only for the
// client, whose rules allow unicast alone.
TEST(Ipv6Options, AddressesAreReadInTheFamilyThatMinus6Chooses) {
    const struct {
        std::vector<std::string> words;
        bool server;
        int family;
        const char* bound;    // the --bind address as text, or "" for none
        const char* invalid;  // the "<what>" of the refusal, or none
        int first;            // index of the first positional argument
    } cases[] = {
        {{"5001"}, true, 4, "", nullptr, 1},
        {{"-6", "5001"}, true, 6, "", nullptr, 2},
        {{"--ipv6", "--bind", "::", "5001"}, true, 6, "::", nullptr, 4},
        // -6 after --bind still decides how --bind is read.
        {{"--bind", "2001:db8::1", "-6", "5001"}, true, 6, "2001:db8::1", nullptr, 4},
        {{"-b", "::1", "5001"}, true, 4, "", "bind address", 0},
        {{"-6", "-b", "127.0.0.1", "5001"}, true, 6, "", "bind address", 0},
        {{"-6", "-b", link_local, "5001"}, false, 6, link_local, nullptr, 4},
        {{"-6", "-b", "::", "5001", "::1"}, false, 6, "", "bind address", 0},  // the client names its own
        {{"-6", "-b", "ff02::1", "5001", "::1"}, false, 6, "", "bind address", 0},
        {{"-6", "--allow", "2001:db8::/32", "5001"}, true, 6, "", nullptr, 4},
        {{"--allow", "2001:db8::/32", "5001"}, true, 4, "", "allowed address", 0},
        {{"--allow", "::1", "-6", "5001"}, true, 6, "", nullptr, 4},
        {{"-6", "--allow", "127.0.0.1", "5001"}, true, 6, "", "allowed address", 0},
        {{"--", "-6", "5001"}, true, 4, "", nullptr, 2},  // a positional -6 is no option
    };
    for (const auto& c : cases) {
        const Options o = read(c.words, c.server);
        // Labels failures with the first two words, enough to tell the cases apart.
        const std::string line = c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : "");
        // A refused case checks only which option was named and skips the rest.
        if (c.invalid != nullptr) {
            ASSERT_NE(o.invalid, nullptr) << line;
            EXPECT_STREQ(o.invalid, c.invalid) << line;
            continue;
        }
        EXPECT_EQ(o.invalid, nullptr) << line;
        EXPECT_EQ(o.repeated, nullptr) << line;
        EXPECT_EQ(o.family, c.family) << line;
        EXPECT_EQ(o.first_argument, c.first) << line;
        // With no --bind the expected text is "", which is why cases without one give "".
        EXPECT_EQ(o.bind_given ? address_text(o.bind, false).text : std::string(), c.bound) << line;
    }
}

// An entry is a single address or an address with a decimal prefix length of 0 to 128; leading
// zeros, a sign, an empty or lettered length, a zone and IPv4 text are all refused, as is a
// network with bits set past its prefix.
TEST(Ipv6Allow, EntriesAreAddressesOrPrefixesReadWhole) {
    const struct {
        const char* text;
        int prefix;  // -1: refused
    } cases[] = {
        {"::1", 128},           {"2001:db8::/32", 32},  {"2001:db8:8000::/33", 33},
        {"::/0", 0},            {"fe80::/10", 10},      {"2001:db8::1/128", 128},
        {"::", -1},             {"2001:db8::1/64", -1},  // bits past the prefix
        {"2001:db8::/129", -1}, {"2001:db8::/032", -1}, {"2001:db8::/", -1},
        {"2001:db8::/+32", -1}, {"fe80::1%lo", -1},     {"192.0.2.0/24", -1},
        {"2001:db8::/3a", -1},
    };
    for (const auto& c : cases) {
        unsigned char network[16];
        // The prefix is checked only when the entry is accepted.
        unsigned char prefix = 0;
        const bool read = parse_allow_entry6(c.text, network, prefix);
        EXPECT_EQ(read, c.prefix >= 0) << c.text;
        if (read) {
            EXPECT_EQ(prefix, c.prefix) << c.text;
        }
    }
}

// Fills the list by hand, one entry per index up to count. Worked bounds: 2001:db8:8000::/33
// covers the third group 8000 to ffff, so 7fff is out; fe80::/10 covers fe80 to febf, so fec0 is
// out.
TEST(Ipv6Allow, AdmitsTheAddressesOfItsPrefixesAndNoOtherFamily) {
    AllowList list;
    list.ipv6 = true;
    for (const char* entry : {"2001:db8:8000::/33", "::1", "fe80::/10"}) {
        ASSERT_TRUE(parse_allow_entry6(entry, list.network6[list.count], list.prefix6[list.count]));
        ++list.count;
    }
    const struct {
        const char* address;
        bool admitted;
    } cases[] = {
        {"2001:db8:8000::1", true}, {"2001:db8:ffff:ffff::", true}, {"2001:db8:7fff::1", false},
        {"2001:db9:8000::", false}, {"::1", true},                  {"::2", false},
        {"fe80::1", true},          {"febf::1", true},              {"fec0::1", false},
    };
    for (const auto& c : cases) {
        unsigned char bytes[16];
        ASSERT_TRUE(parse_address6(c.address, bytes, nullptr)) << c.address;
        EXPECT_EQ(allows(list, bytes, 6), c.admitted) << c.address;
    }
    // An IPv4 source never matches an IPv6 list, nor the other way round.
    const unsigned char octets[4] = {0, 0, 0, 0};
    // Family 4 against a list marked ipv6 is refused whatever the bytes are.
    EXPECT_FALSE(allows(list, octets, 4));
    AllowList v4;
    // A /0 IPv4 entry admits every IPv4 source, yet still refuses an IPv6 one.
    ASSERT_TRUE(parse_allow_entry("0.0.0.0/0", v4.network[0], v4.mask[0]));
    v4.count = 1;
    unsigned char one[16];
    ASSERT_TRUE(parse_address6("::1", one, nullptr));
    EXPECT_FALSE(allows(v4, one, 6));
}

// With one start allowed per minute, a second ask by the same source is refused while a different
// source still starts; the last ask reuses a's first four bytes with length 4 and counts as a new
// source.
TEST(Ipv6Allow, StartLimitTellsSourcesApartByAllSixteenBytes) {
    static StartLimiter limiter;
    // Reset so no counts from an earlier run in this process carry over.
    limiter = StartLimiter{};
    limiter.per_minute = 1;
    unsigned char a[16], b[16];
    ASSERT_TRUE(parse_address6("2001:db8::1", a, nullptr));
    ASSERT_TRUE(parse_address6("2001:db8::2", b, nullptr));
    EXPECT_EQ(ask_start(limiter, a, 16, 1000), StartVerdict::start);
    EXPECT_EQ(ask_start(limiter, a, 16, 1001), StartVerdict::refuse_first);
    EXPECT_EQ(ask_start(limiter, b, 16, 1002), StartVerdict::start);
    // An IPv4 source with the same first four bytes is another source.
    EXPECT_EQ(ask_start(limiter, a, 4, 1003), StartVerdict::start);
}

}  // namespace
