// pulsereport over IPv6 runs: addresses read whole in either family and
// written in the programs' own form, client records and traces of -6 runs,
// and the 48 bytes of header that an IPv6 datagram carries in the IP rate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh.h"
#include "report.h"
#include "support.h"

using namespace pulse::report;

namespace {

using support::crlf;

// Selects which of the three readers a case goes through: read_ipv4, read_ipv6, or
// read_address_port, which takes a port after the address and keeps only the address.
enum class Reader { ipv4, ipv6, with_port };

// One row of the table: the reader, the input text, and the text ip_text must give back when the
// read succeeds.
struct AddressCase {
    Reader reader;
    const char* text;
    const char* written;  // nullptr: refused
};

TEST(Addresses, AreReadWholeAndWrittenAsTheProgramsWriteThem) {
    const AddressCase cases[] = {
        {Reader::ipv6, "::1", "::1"},
        {Reader::ipv6, "::", "::"},
        {Reader::ipv6, "2001:DB8:0:0:0:0:0:2", "2001:db8::2"},
        {Reader::ipv6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
        {Reader::ipv6, "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {Reader::ipv6, "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {Reader::ipv6, "fe80::1%eth0", "fe80::1%eth0"},
        {Reader::ipv6, "fe80::1%12", "fe80::1%12"},
        {Reader::ipv6, "::ffff:192.0.2.1", "::ffff:c000:201"},
        {Reader::ipv6, "1::2::3", nullptr},
        {Reader::ipv6, ":1::2", nullptr},
        {Reader::ipv6, "1::2:", nullptr},
        {Reader::ipv6, ":::1", nullptr},
        {Reader::ipv6, "1:2:3:4:5:6:7", nullptr},
        {Reader::ipv6, "1:2:3:4:5:6:7:8:9", nullptr},
        {Reader::ipv6, "1:2:3:4:5:6:7::8", nullptr},  // "::" for no group at all
        {Reader::ipv6, "12345::1", nullptr},
        {Reader::ipv6, "g::1", nullptr},
        {Reader::ipv6, " ::1", nullptr},
        {Reader::ipv6, "::1 ", nullptr},
        {Reader::ipv6, "::1%", nullptr},
        {Reader::ipv6, "::1%eth 0", nullptr},
        {Reader::ipv6, "::1%eth\"0", nullptr},
        {Reader::ipv6, "::1%0123456789012345678901234567890123", nullptr},
        {Reader::ipv6, "1.2.3.4::1", nullptr},
        {Reader::ipv6, "::1.2.3", nullptr},
        {Reader::ipv6, "1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {Reader::ipv6, "1.2.3.4", nullptr},
        {Reader::ipv4, "10.1.2.254", "10.1.2.254"},
        {Reader::ipv4, "1.2.300.4", nullptr},
        {Reader::ipv4, "1.2.3.4.5", nullptr},
        {Reader::ipv4, "1.2.3.0004", nullptr},
        {Reader::ipv4, "::1", nullptr},
        {Reader::with_port, "[2001:db8::2]:40000", "2001:db8::2"},
        {Reader::with_port, "[fe80::2%eth0]:0", "fe80::2%eth0"},
        {Reader::with_port, "10.0.0.2:65535", "10.0.0.2"},
        {Reader::with_port, "[10.0.0.2]:1", nullptr},
        {Reader::with_port, "2001:db8::2:40000", nullptr},  // no brackets
        {Reader::with_port, "[::1]:65536", nullptr},
        {Reader::with_port, "[::1]:", nullptr},
        {Reader::with_port, "[::1]", nullptr},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress address;
        // The chained conditional picks the reader from the case, and each reader writes into the
        // same fresh IpAddress.
        const bool read = c.reader == Reader::ipv4   ? read_ipv4(c.text, address)
                          : c.reader == Reader::ipv6 ? read_ipv6(c.text, address)
                                                     : read_address_port(c.text, address);
        // A read must succeed exactly for the rows that give a written form, so a text wrongly
        // accepted and one wrongly refused both fail here.
        EXPECT_EQ(read, c.written != nullptr);
        // Checking both conditions keeps ip_text off an address read where a refusal was expected;
        // that case has already failed above.
        if (read && c.written != nullptr) {
            EXPECT_EQ(ip_text(address), c.written);
        }
    }
    // Two spellings of one address are one address.
    IpAddress a, b;
    // ASSERT rather than EXPECT, since comparing a and b means nothing if either read failed; the
    // second spelling differs in case, leading zeros and where "::" falls, yet must compare equal.
    ASSERT_TRUE(read_ipv6("2001:db8::2", a) && read_ipv6("2001:0DB8:0:0::0:2", b));
    EXPECT_EQ(a, b);
}

// A server's download record of four datagrams and 44 bytes over 12 ms; the IP rates below divide
// by those 12 ms.
const std::string server_down =
    "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: 5 2 2 3 \n"
    "Elapsed Time: 12 ms\nDatagrams Sent: 4\nBytes Sent: 44\n";

// Builds the matching client record around a given address line, with the lowercase keys and
// trailing spaces of the client's own record.
std::string client_down(const std::string& address) {
    return "Downloading\nClient IP address: " + address + "\nBeginning Time: Sun Dec 13 15:40:53 2026\n"
           "Delay times: 2 2 3 \nElapsed Time: 12 ms \nDatagrams received: 4 \nBytes Received: 44 \n";
}

// A client record of pulsetap -6 names its address in IPv6 text; one that
// cannot be an address is damaged, with a reason in the family's terms,
// and the next record is still read.
TEST(Ipv6Records, TheClientsAddressLineIsReadInIpv6Text) {
    // One folder serves all cases; each case overwrites the same file before reading it.
    support::TempDir dir;
    const struct {
        const char* line;
        const char* read;    // nullptr: damaged
        const char* damage;  // what the damage says after the line number
    } cases[] = {
        {"::1", "::1", nullptr},
        {"2001:DB8::2", "2001:db8::2", nullptr},
        {"fe80::2%eth0", "fe80::2%eth0", nullptr},
        {"2001:db8::2::1", nullptr, "2: expected 'Client IP address: ' and an IPv6 address"},
        {"[2001:db8::2]", nullptr, "2: expected 'Client IP address: ' and an IPv6 address"},
        {"2001:db8::2 extra", nullptr, "2: expected 'Client IP address: ' and an IPv6 address"},
        {"1.2.3.256", nullptr, "2: expected 'Client IP address: ' and four numbers 0 to 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string path = dir.file("clientlogdown.txt");
        support::write_file(path, crlf(client_down(c.line) + client_down("::1")));
        LogScan first, last;
        // Record 1 picks the first record and -1 the last; both reads must succeed even when the
        // first record is damaged.
        ASSERT_TRUE(read_log(path, 1, false, first)) << first.error;
        ASSERT_TRUE(read_log(path, -1, false, last)) << last.error;
        // Two records are counted whatever the first holds, and the last is still complete, so
        // damage in one record does not stop the scan.
        EXPECT_EQ(last.record_count, 2u);
        ASSERT_TRUE(last.chosen && last.chosen->complete());
        const LogRecord& r = *first.chosen;
        if (c.read != nullptr) {
            ASSERT_TRUE(r.client_address);
            EXPECT_EQ(ip_text(*r.client_address), c.read);
            EXPECT_EQ(r.address_family, 6);
            EXPECT_TRUE(r.complete());
        } else {
            // A damaged record keeps no address, and its reason is found as a part of the damage
            // text.
            ASSERT_TRUE(r.damage);
            EXPECT_NE(r.damage->text.find(c.damage), std::string::npos) << r.damage->text;
            EXPECT_FALSE(r.client_address);
        }
    }
}

// The same download over each family: the address in every output, and
// the IP rate with the headers of the family the client's record shows.
TEST(Ipv6Records, TheIpRateCountsTheHeadersOfTheRunsFamily) {
    // Both cases feed the same 4 datagrams and 44 bytes; only the client's address, and with it
    // the family, differs.
    const struct {
        const char* address;
        int family;
        double header_bytes;
        const char* note;
    } cases[] = {
        {"192.0.2.7", 4, 28, "(IP rate: payload and 28 bytes of IPv4 and UDP header per datagram)\n"},
        {"fe80::2%eth0", 6, 48, "(IP rate: payload and 48 bytes of IPv6 and UDP header per datagram)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        support::TempDir dir;
        support::write_file(dir.file("serverlogdown.txt"), crlf(server_down));
        support::write_file(dir.file("clientlogdown.txt"), crlf(client_down(c.address)));
        const std::unique_ptr<LogFile> a = std::make_unique<LogFile>(), b = std::make_unique<LogFile>();
        // Both logs must open before reporting; the client's log is passed first, the server's
        // second, and each is closed once report_logs returns.
        ASSERT_TRUE(open_log(dir.file("clientlogdown.txt"), *a) && open_log(dir.file("serverlogdown.txt"), *b));
        PairRequest request;
        std::vector<Measurement> out;
        std::string error;
        // With a default PairRequest, one client and one server download record give exactly one
        // measurement.
        ASSERT_TRUE(report_logs(*a, *b, request, out, error)) << error;
        close_log(*a);
        close_log(*b);
        ASSERT_EQ(out.size(), 1u);
        const Measurement& m = out[0];
        EXPECT_EQ(m.address_family, c.family);
        ASSERT_TRUE(m.sent.rate && m.received.rate);
        // The rate is payload plus one header per datagram, in bits, over the 12 ms elapsed: IPv4
        // gives (44 + 4 × 28) × 8 / 0.012 = 104000 bit/s, IPv6 (44 + 4 × 48) × 8 / 0.012 ≈ 157333
        // bit/s. Both sides report the same bytes, count and time, so sent and received agree.
        EXPECT_DOUBLE_EQ(m.sent.rate->ip_bits_per_s, (44 + 4 * c.header_bytes) * 8 / 0.012);
        EXPECT_DOUBLE_EQ(m.received.rate->ip_bits_per_s, (44 + 4 * c.header_bytes) * 8 / 0.012);
        const std::string text = render_text(out);
        EXPECT_NE(text.find(c.note), std::string::npos) << text;
        // The text output carries the address alone on a line, scope included for the link-local
        // case.
        EXPECT_NE(text.find(std::string(c.address) + "\n"), std::string::npos) << text;
        EXPECT_NE(render_json(out).find(std::string("\"client_address\": \"") + c.address + "\""), std::string::npos);
        // Four sent and four received make the download's loss ratio 0, and its series is labelled
        // with the client's address.
        EXPECT_NE(render_openmetrics(out).find(std::string("pulse_loss_ratio{direction=\"download\",client_address=\"") +
                                               c.address + "\"} 0\n"),
                  std::string::npos)
            << render_openmetrics(out);
    }
}

// Builds the first line of a trace: program, side, bound local address, and
// begin_clock_ns=1000000, the clock reading the send times below are measured from.
std::string trace_header(const char* program, const char* side, const char* local) {
    return std::string("pulsetrace 1 program=") + program + " mode=upload side=" + side +
           " clock=CLOCK_MONOTONIC arrival=user local=" + local +
           " begin=2026-12-13T20:37:16.703508678Z begin_clock_ns=1000000 realtime_minus_clock_ns=0\n";
}

// An upload's traces under -6: pulsetap's bound address and the senders
// of pulsehub's lines in brackets. The family holds even where only the
// server's trace tells it (pulsetap's address cut short).
TEST(Ipv6Traces, BracketedAddressesAreReadAndTellTheFamily) {
    const struct {
        const char* tap_local;
        const char* client;  // as read from pulsetap's trace
        int family;
    } cases[] = {
        {"[2001:db8::2]:40000", "2001:db8::2", 6},
        {"[fe80::2%eth0]:40000", "fe80::2%eth0", 6},
        {"[2001:db8::2:40000", nullptr, 6},  // pulsehub's header still tells
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tap_local);
        support::TempDir dir;
        std::string sender = trace_header("pulsetap", "send", c.tap_local);
        // pulsehub's header is bound to "[::]:5000", an IPv6 text, which still gives family 6 when
        // pulsetap's own address cannot be read.
        std::string receiver = trace_header("pulsehub", "receive", "[::]:5000");
        for (int i = 1; i <= 5; ++i) {
            // Sends fall every 5 ms, at 6, 11, 16, 21 and 26 million ns, and each arrival is
            // logged 100 µs after its send.
            const std::int64_t at = 1'000'000 + i * 5'000'000;
            sender += "s P " + std::to_string(i) + " 9 " + std::to_string(at) + "\n";
            // Every receive line names its sender as "[2001:db8::2]:40000", the bracketed form
            // with a port.
            receiver += "r P " + std::to_string(i) + " 9 " + std::to_string(at + 100'000) + " - [2001:db8::2]:40000\n";
        }
        // The E datagram goes at 40 ms, and each trace is closed by an end line carrying
        // realtime_minus_clock_ns.
        sender += "s E 1 10 40000000\nend realtime_minus_clock_ns=0\n";
        receiver += "r E 1 10 40000100 - [2001:db8::2]:40000\nend realtime_minus_clock_ns=0\n";
        support::write_file(dir.file("s.trace"), sender);
        support::write_file(dir.file("r.trace"), receiver);
        const std::unique_ptr<TraceFile> a = std::make_unique<TraceFile>(), b = std::make_unique<TraceFile>();
        // A trace that fails to open prints the error it holds.
        ASSERT_TRUE(open_trace_file(dir.file("s.trace"), *a)) << a->error;
        ASSERT_TRUE(open_trace_file(dir.file("r.trace"), *b)) << b->error;
        Measurement m;
        std::string error;
        ASSERT_TRUE(measure_traces(*a, *b, false, m, error)) << error;
        close_trace_file(*a);
        close_trace_file(*b);
        EXPECT_TRUE(m.sender.complete() && m.receiver.complete());
        // Five datagrams, one per P line: the E line is not counted among them.
        EXPECT_EQ(m.receiver.datagrams, 5u);
        // Family 6 in every case, including the one whose local address is cut short.
        EXPECT_EQ(m.address_family, c.family);
        if (c.client != nullptr) {
            ASSERT_TRUE(m.sender.client_address);
            EXPECT_EQ(ip_text(*m.sender.client_address), c.client);
        } else {
            // With its bracket unclosed, pulsetap's local address yields no client address.
            EXPECT_FALSE(m.sender.client_address);
        }
        // 25 ms from the begin to the last send, in microseconds.
        ASSERT_TRUE(m.sent.rate);
        // Only the five P datagrams of 9 bytes count: (45 + 5 × 48) × 8 / 0.025 = 91200 bit/s, the
        // 25 ms running from begin_clock_ns 1,000,000 to the last P send at 26,000,000 ns.
        EXPECT_DOUBLE_EQ(m.sent.rate->ip_bits_per_s, (45 + 5 * 48) * 8 / 0.025);
    }
}

}  // namespace
