// The log reader against hand-made records: the four layouts, the shapes an
// unfinished run leaves, choosing a record, and input it must refuse.
#include <gtest/gtest.h>

#include <random>

#include "report.h"
#include "support.h"

using namespace pulse::report;

namespace {

using support::crlf;

// Sample records, one per layout, written with bare line feeds so each test can read them both as
// they are and through crlf. The layouts differ in small ways the reader must match exactly. The
// servers' headers end in a colon, and the download one also in a space. The clients' headers have
// no colon and add an address line. Sending sides write 'Delay Times' and 'Datagrams Sent', while
// receiving sides write 'Delay times' and 'Datagrams received' with trailing spaces.
const std::string server_down =
    "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: 5 2 2 3 \n"
    "Elapsed Time: 12 ms\nDatagrams Sent: 4\nBytes Sent: 44\n";
// A receiving record: its 4 delays go with 5 datagrams, one delay for each datagram after the
// first. Its begin time pads a one-digit day with a second space.
const std::string server_up =
    "Uploading:\nBeginning Time: Sun Dec  6 15:40:53 2026\nDelay times: 2 2 2 3 \n"
    "Elapsed Time: 321 ms \nDatagrams received: 5 \nBytes Received: 40 \n";
// The client's receiving record: 2 delays for 3 datagrams, with an address line that the
// complete-record test renders back through ip_text.
const std::string client_down =
    "Downloading\nClient IP address: 10.1.2.254\nBeginning Time: Mon Jan  1 00:00:00 2035\n"
    "Delay times: 1 1 \nElapsed Time: 13 ms \nDatagrams received: 3 \nBytes Received: 33 \n";
// The client's sending record: 5 delays for 5 datagrams sent, one delay for each send.
const std::string client_up =
    "Uploading\nClient IP address: 127.0.0.1\nBeginning Time: Sun Dec 13 15:40:54 2026\n"
    "Delay Times: 2 2 2 2 3 \nElapsed Time: 11 ms\nDatagrams Sent: 5\nBytes Sent: 40\n";

// Each read overwrites the same file in the temporary directory, so an earlier scan in a test
// never sees a later text.
struct Logs : ::testing::Test {
    support::TempDir dir;

    // Returns the whole scan and drops read_log's return value, so tests judge failure by
    // scan.error. As the picks test shows, which counts from 1 at the first record or back from -1
    // at the last. list asks for the listing instead of a chosen record.
    LogScan read(const std::string& bytes, std::int64_t which = -1, bool list = false) {
        const std::string path = dir.file("log.txt");
        support::write_file(path, bytes);
        LogScan scan;
        read_log(path, which, list, scan);
        return scan;
    }
};

// What one complete record should read back as; address tells whether a client address line is
// expected.
struct CompleteCase {
    const char* name;
    const std::string* text;
    LogKind kind;
    bool address;
    const char* begin;
    std::vector<std::uint32_t> delays;
    std::uint64_t elapsed, datagrams, bytes;
};

// Each layout is read twice, with CR LF and with LF line ends. Both reads must give the same
// single complete record with every field, and a delay_count equal to the number of delays kept.
TEST_F(Logs, ReadsEachKindOfCompleteRecordWithCrLfAndLfLineEnds) {
    const CompleteCase cases[] = {
        {"server download", &server_down, LogKind::server_download, false,
         "Sun Dec 13 15:40:53 2026", {5, 2, 2, 3}, 12, 4, 44},
        {"server upload", &server_up, LogKind::server_upload, false, "Sun Dec  6 15:40:53 2026",
         {2, 2, 2, 3}, 321, 5, 40},
        {"client download", &client_down, LogKind::client_download, true,
         "Mon Jan  1 00:00:00 2035", {1, 1}, 13, 3, 33},
        {"client upload", &client_up, LogKind::client_upload, true, "Sun Dec 13 15:40:54 2026",
         {2, 2, 2, 2, 3}, 11, 5, 40},
    };
    for (const CompleteCase& c : cases) {
        for (const bool windows : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (windows ? " CR LF" : " LF"));
            const LogScan scan = read(windows ? crlf(*c.text) : *c.text);
            ASSERT_EQ(scan.error, "");
            ASSERT_TRUE(scan.chosen.has_value());
            EXPECT_EQ(scan.kind, c.kind);
            EXPECT_EQ(scan.record_count, 1u);
            const LogRecord& r = *scan.chosen;
            EXPECT_TRUE(r.complete());
            EXPECT_EQ(r.client_address.has_value(), c.address);
            EXPECT_EQ(r.begin_time, c.begin);
            EXPECT_EQ(r.delays, c.delays);
            EXPECT_EQ(r.delay_count, c.delays.size());
            EXPECT_EQ(r.elapsed_ticks, c.elapsed);
            EXPECT_EQ(r.datagrams, c.datagrams);
            EXPECT_EQ(r.bytes, c.bytes);
        }
    }
    // ip_text must render the parsed address back just as the record wrote it.
    const LogScan scan = read(crlf(client_down));
    ASSERT_TRUE(scan.chosen->client_address);
    EXPECT_EQ(ip_text(*scan.chosen->client_address), "10.1.2.254");
}

// Delays take the whole unsigned 32-bit range and the summary counters the whole 64-bit range.
// 5000000000 datagrams passes 32 bits, and the byte count is the largest 64-bit value.
TEST_F(Logs, CountersBeyondThirtyTwoBitsAreRead) {
    const LogScan scan = read(crlf(
        "Uploading:\nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay times: 4294967295 0 \n"
        "Elapsed Time: 4294967295 ms \nDatagrams received: 5000000000 \n"
        "Bytes Received: 18446744073709551615 \n"));
    ASSERT_EQ(scan.error, "");
    EXPECT_EQ(scan.chosen->delays, (std::vector<std::uint32_t>{4294967295u, 0}));
    EXPECT_EQ(scan.chosen->datagrams, 5000000000u);
    EXPECT_EQ(scan.chosen->bytes, UINT64_MAX);
}

// What a failed or interrupted run leaves: each record stops where its run
// stopped, and the next run's header follows, even on the same line.
struct UnfinishedCase {
    // which is 1 where the next run's header follows, so the cut record is judged and not the one
    // after it. records is how many records the scan must count in all.
    const char* name;
    std::string text;
    std::int64_t which;
    bool has_address, has_begin, has_delay_line;
    std::vector<std::uint32_t> delays;
    std::uint64_t records;
};

// No unfinished record counts as complete or has a datagram count. has_delay_line tells a delay
// prefix with no values apart from no delay line at all, as in the prefix-alone case.
TEST_F(Logs, ReadsRecordsThatRunsLeftUnfinished) {
    // A second record's header and begin time, appended right where each run stopped, even in the
    // middle of its delay line, so the reader must find a header inside a line.
    const std::string next = "Uploading:\nBeginning Time: Sun Dec 13 15:41:00 2026\n";
    const UnfinishedCase cases[] = {
        {"header only, then the next run", "Uploading:\n" + next, 1, false, false, false, {}, 2},
        {"client header and address only", "Uploading\nClient IP address: 1.2.3.4\n", -1, true,
         false, false, {}, 1},
        {"header and begin time, end of file", next, -1, false, true, false, {}, 1},
        {"begin time not rendered", "Uploading:\nBeginning Time: \n", -1, false, true, false, {}, 1},
        {"delays without summary at the end of the file",
         "Uploading\nClient IP address: 1.2.3.4\nBeginning Time: Sun Dec 13 15:40:54 2026\n"
         "Delay Times: 2 2 7 ",
         -1, true, true, true, {2, 2, 7}, 1},
        {"delay prefix alone at the end of the file",
         "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: ", -1, false, true,
         true, {}, 1},
        {"next header on the delay line",
         "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: 3 4 " + next, 1,
         false, true, true, {3, 4}, 2},
        {"next header right after the delay prefix",
         "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: " + next, 1, false,
         true, true, {}, 2},
        {"summary cut after its first line",
         "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: 1 \n"
         "Elapsed Time: 5 ms \n" + next,
         1, false, true, true, {1}, 2},
    };
    for (const UnfinishedCase& c : cases) {
        for (const bool windows : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (windows ? " CR LF" : " LF"));
            const LogScan scan = read(windows ? crlf(c.text) : c.text, c.which);
            ASSERT_EQ(scan.error, "");
            EXPECT_EQ(scan.record_count, c.records);
            const LogRecord& r = *scan.chosen;
            EXPECT_FALSE(r.complete());
            // The datagram count stays empty because no record here reaches its summary's count
            // line.
            EXPECT_FALSE(r.datagrams);
            EXPECT_EQ(r.client_address.has_value(), c.has_address);
            EXPECT_EQ(r.begin_time.has_value(), c.has_begin);
            EXPECT_EQ(r.delay_line.has_value(), c.has_delay_line);
            EXPECT_EQ(r.delays, c.delays);
        }
    }
}

TEST_F(Logs, ReceiveRunWithoutPayloadAndSendRunOfNoneAreComplete) {
    // The receiving side writes no delay line when nothing but an end marker
    // came; the summary's line feed then leaves an empty line.
    const LogScan receive = read(crlf(
        "Uploading:\nBeginning Time: Sun Dec 13 15:40:53 2026\n\nElapsed Time: 7 ms \n"
        "Datagrams received: 0 \nBytes Received: 0 \n"));
    ASSERT_EQ(receive.error, "");
    EXPECT_TRUE(receive.chosen->complete());
    EXPECT_FALSE(receive.chosen->delay_line);
    EXPECT_EQ(receive.chosen->datagrams, 0u);

    // A sender that sent nothing still writes its delay prefix, so the line is present with no
    // values, unlike the receiver above.
    const LogScan send = read(crlf(
        "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: \n"
        "Elapsed Time: 0 ms\nDatagrams Sent: 0\nBytes Sent: 0\n"));
    ASSERT_EQ(send.error, "");
    EXPECT_TRUE(send.chosen->complete());
    EXPECT_TRUE(send.chosen->delay_line);
    EXPECT_EQ(send.chosen->delay_count, 0u);
}

// Three complete sending records of six lines each. Record i has i bytes and one delay written as
// the digit i repeated i times, so any field shows which record was chosen.
TEST_F(Logs, ChoosesTheRecordAndKeepsOnlyItsDelays) {
    std::string text;
    for (int i = 1; i <= 3; ++i)
        text += "Downloading: \nBeginning Time: Sun Dec 13 15:40:5" + std::to_string(i) +
                " 2026\nDelay Times: " + std::string(static_cast<std::size_t>(i), '0' + i) + " \n" +
                "Elapsed Time: 1 ms\nDatagrams Sent: 1\nBytes Sent: " + std::to_string(i) + "\n";
    text = crlf(text);
    // Positive picks count from the first record and negative ones from the last: -1 is record 3
    // and -3 is record 1.
    const struct {
        std::int64_t which;
        std::uint64_t index;
    } picks[] = {{1, 1}, {2, 2}, {3, 3}, {-1, 3}, {-2, 2}, {-3, 1}};
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.which);
        const LogScan scan = read(text, pick.which);
        ASSERT_EQ(scan.error, "");
        EXPECT_EQ(scan.chosen->index, pick.index);
        EXPECT_EQ(scan.chosen->bytes, pick.index);
        EXPECT_EQ(scan.chosen->line, 6 * pick.index - 5);
        // Record i holds the single delay i repeated i times as digits.
        const std::string digits(pick.index, static_cast<char>('0' + pick.index));
        EXPECT_EQ(scan.chosen->delays, std::vector<std::uint32_t>{static_cast<std::uint32_t>(std::stoul(digits))});
    }
    // With 3 records, 4 and -4 both fall outside, and the error names the count and the number
    // asked for.
    for (const std::int64_t missing : {4, -4}) {
        const LogScan scan = read(text, missing);
        EXPECT_NE(scan.error.find("holds 3 records; there is no record " + std::to_string(missing)),
                  std::string::npos)
            << scan.error;
    }
    // Counting from the end goes back to where a record began, which can
    // be in the middle of a line when the run before it was cut short.
    const std::string joined = crlf(
        "Uploading:\nBeginning Time: Sun Dec 13 15:40:51 2026\nDelay times: 3 4 Uploading:\n"
        "Beginning Time: Sun Dec 13 15:40:52 2026\nDelay times: 5 \nElapsed Time: 9 ms \n"
        "Datagrams received: 2 \nBytes Received: 4 \n");
    const LogScan last = read(joined, -1);
    ASSERT_EQ(last.error, "");
    EXPECT_EQ(last.chosen->index, 2u);
    EXPECT_EQ(last.chosen->line, 3u);
    EXPECT_TRUE(last.chosen->complete());
    EXPECT_EQ(last.chosen->delays, std::vector<std::uint32_t>{5});
    // The record before it is the cut one, keeping the two delays written before the next header
    // broke in.
    const LogScan before = read(joined, -2);
    ASSERT_EQ(before.error, "");
    EXPECT_FALSE(before.chosen->complete());
    EXPECT_EQ(before.chosen->delays, (std::vector<std::uint32_t>{3, 4}));

    // Listing mode, with which 0, chooses nothing; each listed record keeps its delay_count but
    // not its delays.
    const LogScan listed = read(text, 0, true);
    ASSERT_EQ(listed.listing.size(), 3u);
    EXPECT_FALSE(listed.chosen.has_value());
    for (const LogRecord& r : listed.listing) {
        EXPECT_TRUE(r.delays.empty());
        EXPECT_EQ(r.delay_count, 1u);
    }
}

// A file the reader refuses outright: scan.error is set and no record is chosen.
struct BrokenCase {
    const char* name;
    std::string text;
    std::string expected;  // within the error, after "<file>:"
};

TEST_F(Logs, RefusesAFileThatIsNotALogWithFileLineAndExpectation) {
    const std::string good = crlf(client_up);
    // 4000 random bytes from a fixed seed, the same on every run, make a file that is no log at
    // all.
    std::string junk(4000, '\0');
    std::mt19937 random(7);
    for (char& c : junk) c = static_cast<char>(random() & 0xff);
    // A line past 511 bytes is reported by its length rather than quoted, and a NUL byte inside a
    // quoted line is shown escaped.
    const BrokenCase cases[] = {
        {"empty file", "", "holds no record"},
        {"unknown header", "Downloaded:\r\n", "1: expected a record header"},
        {"content before the first header", "\r\n" + good, "1: expected a record header"},
        {"binary junk", junk, ":1: expected a record header"},
        {"a long line without a line end", std::string(100000, 'A'),
         "1: expected a record header ('Downloading: ', 'Uploading:', 'Downloading' or "
         "'Uploading'), found a line longer than 511 bytes"},
        {"NUL inside a header", std::string("Upload\0ing:\r\n", 13),
         "1: expected a record header ('Downloading: ', 'Uploading:', 'Downloading' or "
         "'Uploading'), found 'Upload\\x00ing:'"},
    };
    // Each refusal names the file first, then the line and what the reader expected there.
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LogScan scan = read(c.text);
        EXPECT_FALSE(scan.chosen.has_value());
        EXPECT_EQ(scan.error.rfind(dir.file("log.txt") + ":", 0), 0u) << scan.error;
        EXPECT_NE(scan.error.find(c.expected), std::string::npos) << scan.error;
    }
}

// A record in which something does not fit is damaged: named with its
// file, line and fault, it keeps the values read before the fault, and the
// record after it is read as if nothing had happened.
struct DamagedCase {
    const char* name;
    std::string text;
    std::uint64_t damaged;  // which record
    std::string expected;   // within its damage, after "<file>:"
    std::vector<std::uint32_t> delays;  // what it keeps
};

// Each case is read twice. The listing shows the damage on one record and on no other. Choosing
// the damaged record then checks which delays it keeps.
TEST_F(Logs, DamagedRecordIsNamedAndTheNextOneStillRead) {
    const std::string good = crlf(client_up);
    const std::string head = "Downloading: \r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\n";
    const std::string next = crlf(server_down);  // 4 delays, complete
    const std::string receiver_head =
        "Downloading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: Sun Dec 13 15:40:53 2026\r\n";
    const DamagedCase cases[] = {
        {"cut mid-number, the next header after the digit",
         head + "Delay Times: 2 2 1" + next, 1, "3: delay value 3 is cut short: 'D' follows its digits", {2, 2}},
        {"cut mid-number, the next header on a line of its own",
         head + "Delay Times: 2 2 1\r\n" + next, 1, "3: delay value 3 is cut short: '\\r' follows", {2, 2}},
        {"truncated delay at the end of the file", head + "Delay Times: 2 2 1",
         1, "3: the file ends inside delay value 3", {2, 2}},
        {"letter inside a delay", head + "Delay Times: 2 2x \r\n" + next, 1,
         "3: delay value 2 is cut short: 'x' follows its digits", {2}},
        {"two spaces between delays", head + "Delay Times: 2  2 \r\n" + next, 1,
         "3: expected a delay value (digits and a space) or the line end, found ' '", {2}},
        {"delay beyond 32 bits", head + "Delay Times: 4294967296 \r\n" + next, 1,
         "3: delay value 1 is larger than a 32-bit", {}},
        {"carriage return alone in the delays", head + "Delay Times: 2 \r2 \r\n" + next, 1,
         "3: expected a line feed after the carriage return", {2}},
        {"truncated elapsed time", head + "Delay Times: 2 \r\nElapsed Time: 1x ms\r\n" + next, 1,
         "4: expected 'Elapsed Time: <ms> ms', found 'Elapsed Time: 1x ms'", {2}},
        {"count missing", head + "Delay Times: 2 \r\nElapsed Time: 1 ms\r\nDatagrams Sent: \r\n" + next,
         1, "5: expected 'Datagrams Sent: <count>'", {2}},
        {"count beyond 64 bits",
         head + "Delay Times: 2 \r\nElapsed Time: 1 ms\r\nDatagrams Sent: 1\r\n"
                "Bytes Sent: 18446744073709551616\r\n" + next,
         1, "6: the number in 'Bytes Sent: 18446744073709551616' is larger than a 64-bit counter", {2}},
        {"summary of the other side",
         head + "Delay Times: 2 \r\nElapsed Time: 1 ms\r\nDatagrams received: 1 \r\n" + next, 1,
         "5: expected 'Datagrams Sent: <count>'", {2}},
        {"delay line of the other side", head + "Delay times: 2 \r\n" + next, 1,
         "3: expected 'Delay Times: ' and the delay values, found 'Delay times: '", {}},
        {"last line without its line end", good.substr(0, good.size() - 2), 1,
         "7: the file ends inside the line 'Bytes Sent: 40'", {2, 2, 2, 2, 3}},
        {"address out of range", "Uploading\r\nClient IP address: 1.2.300.4\r\n" + good, 1,
         "2: expected 'Client IP address: ' and four numbers 0 to 255", {}},
        {"time that is not a time", "Uploading\r\nClient IP address: 1.2.3.4\r\nBeginning Time: yesterday\r\n" + good,
         1, "3: expected 'Beginning Time: ' and a date and time", {}},
        {"a year past any calendar time",
         "Uploading\r\nClient IP address: 1.2.3.4\r\nBeginning Time: Sun Dec 13 15:40:53 99999999999999\r\n" + good,
         1, "3: expected 'Beginning Time: ' and a date and time", {}},
        {"stray line after a complete record", good + "hello\r\n" + good, 1,
         "8: expected a record header", {2, 2, 2, 2, 3}},
        {"records of two kinds", good + crlf(server_up) + good, 2,
         "8: found a server upload ('Uploading:') record in a file whose records are client "
         "upload ('Uploading') records", {}},
        // A summary that cannot be the record's own: its counts disagree
        // with the delays above it, or it has fewer bytes than datagrams.
        {"a sender's count that disagrees with its delays",
         head + "Delay Times: 5 2 \r\nElapsed Time: 7 ms\r\nDatagrams Sent: 5\r\nBytes Sent: 40\r\n" + next, 1,
         "5: 'Datagrams Sent: 5' disagrees with the 2 delay values above it", {5, 2}},
        {"fewer bytes than datagrams",
         head + "Delay Times: 5 2 \r\nElapsed Time: 7 ms\r\nDatagrams Sent: 2\r\nBytes Sent: 1\r\n" + next, 1,
         "6: 'Bytes Sent: 1' is fewer bytes than the 2 datagrams", {5, 2}},
        {"no datagram received, yet delays",
         receiver_head + "Delay times: 1 1 1 \r\nElapsed Time: 5 ms \r\nDatagrams received: 0 \r\n"
                         "Bytes Received: 0 \r\n" + crlf(client_down),
         1, "6: 'Datagrams received: 0' disagrees with the 3 delay values above it: the receiver writes one for "
            "each datagram after the first, so they count 4", {1, 1, 1}},
        {"datagrams received without a delay line",
         receiver_head + "\r\nElapsed Time: 5 ms \r\nDatagrams received: 3 \r\nBytes Received: 30 \r\n" +
             crlf(client_down),
         1, "6: 'Datagrams received: 3' disagrees with the record, which has no 'Delay times: ' line", {}},
        // Two runs appending to one file in blocks: the first run's delays
        // go on after the second run's head.
        {"interleaved blocks",
         head + "Delay Times: 2 2 3 " + head + "Delay Times: 5 5 \r\n2 2 \r\nElapsed Time: 9 ms\r\n"
                "Datagrams Sent: 5\r\nBytes Sent: 50\r\n" + next,
         2, "6: expected 'Elapsed Time: <ms> ms', found '2 2 '", {5, 5}},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LogScan listed = read(c.text, 0, true);
        ASSERT_EQ(listed.error, "");
        ASSERT_GE(listed.listing.size(), c.damaged);
        const LogRecord& bad = listed.listing[c.damaged - 1];
        ASSERT_TRUE(bad.damage);
        EXPECT_EQ(bad.damage->text.rfind(dir.file("log.txt") + ":", 0), 0u) << bad.damage->text;
        EXPECT_NE(bad.damage->text.find(c.expected), std::string::npos) << bad.damage->text;
        // Damage stays with its record: every other record, including any read after it, is
        // undamaged.
        for (const LogRecord& r : listed.listing)
            if (r.index != c.damaged) {
                EXPECT_FALSE(r.damage) << r.index << ": " << r.damage->text;
            }
        // When a record follows the damaged one, reading has resumed at the next header, so that
        // last record reads complete.
        if (listed.listing.size() > c.damaged) {
            EXPECT_TRUE(listed.listing.back().complete());
        }
        // Choosing a damaged record is no error for the scan as a whole; the fault stays in the
        // record's damage.
        const LogScan chosen = read(c.text, static_cast<std::int64_t>(c.damaged));
        ASSERT_EQ(chosen.error, "");
        EXPECT_EQ(chosen.chosen->delays, c.delays);
        // A damaged record that still counts as complete must have kept every delay it counted.
        EXPECT_FALSE(chosen.chosen->complete() && bad.delay_count != c.delays.size());
    }
}

// Calls read_log directly, because the fixture's read would first create the file. The message
// joins the path with the system's reason text.
TEST_F(Logs, MissingFileIsReportedWithTheSystemsReason) {
    LogScan scan;
    EXPECT_FALSE(read_log(dir.file("nothing.txt"), -1, false, scan));
    EXPECT_EQ(scan.error, "Cannot read " + dir.file("nothing.txt") + ": No such file or directory");
}

}  // namespace
