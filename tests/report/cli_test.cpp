// The pulsereport program as a user meets it: its command line, its exit
// statuses, the files it pairs, and what it writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pulse_version.h"
#include "support.h"

namespace {

using support::crlf;

using nlohmann::json;

// A download in which the third datagram was lost: the receiver's second
// spacing spans two sends.
const std::string lossy_sender = crlf(
    "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: 5 2 2 2 2 \n"
    "Elapsed Time: 13 ms\nDatagrams Sent: 5\nBytes Sent: 40\n");
const std::string lossy_receiver = crlf(
    "Downloading\nClient IP address: 127.0.0.1\nBeginning Time: Sun Dec 13 15:40:53 2026\n"
    "Delay times: 2 4 2 \nElapsed Time: 20 ms \nDatagrams received: 4 \nBytes Received: 32 \n");

// Each test gets its own fresh TempDir, which is also the working directory that report() uses
// unless another is given, so the default log names never leak between tests.
struct Report : ::testing::Test {
    support::TempDir dir;

    // The program path is prepended here, so callers pass only the arguments; an empty cwd means
    // the fixture's directory. The result carries the exit status and both captured streams.
    support::Finished report(std::vector<std::string> args, const std::string& cwd = "") {
        args.insert(args.begin(), PULSEREPORT_PATH);
        return support::run(args, cwd.empty() ? dir.path : cwd);
    }

    // Writes the download pair under the default names that pulsereport looks for when run with no
    // file arguments.
    void write_download_pair() {
        support::write_file(dir.file("serverlogdown.txt"), lossy_sender);
        support::write_file(dir.file("clientlogdown.txt"), lossy_receiver);
    }
};

// Each misuse must exit with status 2, say what was wrong, point to --help on the error stream,
// and write nothing to standard output.
TEST_F(Report, WrongCommandLinesExitWithStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"one.txt"}, "give two log files (SENDLOG RECEIVELOG) or none, not 1"},
        {{"a", "b", "c"}, "give two log files (SENDLOG RECEIVELOG) or none, not 3"},
        {{"--record", "0"}, "there is no record 0"},
        {{"--record", "last"}, "--record"},
        {{"--bogus"}, "--bogus"},
        {{"--dir", ".", "a", "b"}, "excludes"},
        {{"--list", "--svg", "x.svg"}, "excludes"},
        {{"--version", "1"}, "only as the sole argument"},
    };
    for (const auto& c : cases) {
        // Only the first argument is traced, so the two cases starting with --record share one
        // label in a failure message.
        SCOPED_TRACE(c.args[0]);
        const support::Finished f = report(c.args);
        EXPECT_EQ(f.status, 2);
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("--help"), std::string::npos) << f.err;
        EXPECT_EQ(f.out, "");
    }
}

// Help must name every option, both argument forms, the default log names and the measures it
// reports. The version line must be exactly the program name, the built version and one newline,
// with nothing else.
TEST_F(Report, HelpDocumentsEveryOptionAndVersionNamesTheProgram) {
    const support::Finished f = report({"--help"});
    EXPECT_EQ(f.status, 0);
    const support::Finished version = report({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("pulsereport ") + PULSE_VERSION + "\n");
    for (const char* word : {"--dir", "--record", "--list", "--json", "--csv", "--svg", "--help", "--version",
                             "SENDLOG RECEIVELOG", "serverlogdown.txt", "clientlogup.txt",
                             "RFC 3550", "D-ITG", "IPDV", "PDV", "inferred from the times", "10 %",
                             "FILE may be - for the standard output", "Exit status"})
        EXPECT_NE(f.out.find(word), std::string::npos) << word;
    // D is no longer taken against the sender's median spacing.
    EXPECT_EQ(f.out.find("median spacing"), std::string::npos) << f.out;
}

// Status 1 is for input that exists on the command line but yields no full report. Status 2 is
// kept for wrong command lines.
TEST_F(Report, UnusableInputExitsWithStatusOne) {
    // Nothing at all.
    support::Finished f = report({});
    EXPECT_EQ(f.status, 1);
    // The directory appears as "." because report() runs in the fixture directory and no --dir is
    // given.
    EXPECT_NE(f.err.find("no log file in ."), std::string::npos) << f.err;

    // Half a pair.
    support::write_file(dir.file("clientlogup.txt"), "");
    // An empty clientlogup.txt alone: its partner name is derived from it and reported as missing.
    f = report({});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("clientlogup.txt has no partner serverlogup.txt: the upload is not reported"),
              std::string::npos)
        << f.err;

    // Two senders are no measurement.
    support::write_file(dir.file("other.txt"), crlf("Uploading\nClient IP address: 1.2.3.4\n"));
    write_download_pair();
    // other.txt has an "Uploading" header and a client address, which the error names as a
    // pulsetap upload sender log. Pairing needs one sender and one receiver, so two senders are
    // refused.
    f = report({"serverlogdown.txt", "other.txt"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("serverlogdown.txt is a pulsehub download sender log and other.txt is a "
                         "pulsetap upload sender log"),
              std::string::npos)
        << f.err;

    // A record that is not there.
    f = report({"serverlogdown.txt", "clientlogdown.txt", "--record", "2"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("serverlogdown.txt: holds 1 record; there is no record 2"), std::string::npos)
        << f.err;

    // A damaged record is reported with what it holds, and named.
    support::write_file(dir.file("clientlogdown.txt"), lossy_receiver.substr(0, 103) + "x\r\n");
    f = report({"serverlogdown.txt", "clientlogdown.txt"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("  record              complete                    damaged\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("The receiver's record (clientlogdown.txt record 1) is damaged: "
                         "clientlogdown.txt:4: delay value 3 is cut short: 'x' follows its digits"),
              std::string::npos)
        << f.out;

    // A report is still made of the pair that can be read, but the status
    // tells a script that something was wrong.
    support::write_file(dir.file("serverlogup.txt"),
                        crlf("Uploading:\nBeginning Time: Sun Dec 13 15:40:53 2026\n"));
    // The intact receiver log is restored, so only the upload pair is unusable. The download still
    // appears on stdout while the status is 1.
    support::write_file(dir.file("clientlogdown.txt"), lossy_receiver);
    support::write_file(dir.file("clientlogup.txt"), "garbage\n");
    f = report({});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.out.find("Download (pulsehub to pulsetap)"), std::string::npos);
    EXPECT_NE(f.err.find("clientlogup.txt:1: expected a record header"), std::string::npos) << f.err;
}

// No file arguments, so the default pair written above is found and reported, with one CSV row per
// sent datagram.
TEST_F(Report, ReportsAMeasurementWithLossAsTextJsonAndCsv) {
    write_download_pair();
    support::Finished f = report({"--csv", "rows.csv"});
    ASSERT_EQ(f.status, 0) << f.err;
    for (const char* line : {"Download (pulsehub to pulsetap), begun Sun Dec 13 15:40:53 2026",
                             "  loss                1 of 5 datagrams (20 %)",
                             // Sends 2 ms apart, arrivals at 0 2 6 8 ms: the
                             // third was lost, and the delay never changed.
                             "  lost datagrams      3 (inferred, by the sender's numbering)",
                             "    alignment                 inferred from the times: 0 of 1 loss runs",
                             "    jitter (RFC 3550)         0 ",
                             "    mean |D|                  0 ",
                             "    IPDV (RFC 5481)           p50 0, p95 0, p99 0",
                             "    PDV (RFC 5481)            p50 0, p95 0, p99 0, p95 - p50 0",
                             "Rows per datagram: rows.csv"})
        EXPECT_NE(f.out.find(line), std::string::npos) << line << "\n" << f.out;
    // Row 1 has no arrival delay because the first arrival has no spacing before it, and row 3 is
    // the lost datagram. Row 4's arrival spacing 4 covers sends 3 and 4 (2 + 2), so its D is 4 - 4
    // = 0. Every D being 0 is why jitter, mean |D|, IPDV and PDV are all 0.
    EXPECT_EQ(support::read_file(dir.file("rows.csv")),
              "direction,index,send_delay_ms,arrival_delay_ms,d_ms\n"
              "download,1,5,,\n"
              "download,2,2,2,0\n"
              "download,3,2,,\n"
              "download,4,2,4,0\n"
              "download,5,2,2,0\n");

    // Another folder's logs; the report names them by their paths.
    f = report({"--dir", dir.path, "--json"}, "/");
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(json::parse(f.out)["measurements"][0]["receiver"]["file"], dir.file("clientlogdown.txt"));

    // The files in either order: their headers say which is which.
    f = report({"clientlogdown.txt", "serverlogdown.txt", "--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    const json j = json::parse(f.out);
    ASSERT_EQ(j["measurements"].size(), 1u);
    const json& m = j["measurements"][0];
    EXPECT_EQ(m["direction"], "download");
    EXPECT_EQ(m["client_address"], "127.0.0.1");
    EXPECT_EQ(m["sender"]["file"], "serverlogdown.txt");
    EXPECT_EQ(m["sender"]["program"], "pulsehub");
    EXPECT_EQ(m["sender"]["datagrams"], 5);
    EXPECT_EQ(m["sender"]["bytes"], 40);
    // 40 bytes over 5 datagrams gives 8 bytes each.
    EXPECT_EQ(m["sender"]["payload_size"], 8.0);
    EXPECT_EQ(m["sender"]["elapsed_ms"], 13);
    EXPECT_EQ(m["receiver"]["datagrams"], 4);
    // The receiver's rates come from its own summary: 4 datagrams in 20 ms is 200 per second, and
    // 32 bytes × 8 bits / 0.020 s is 12800 bits per second.
    EXPECT_DOUBLE_EQ(m["receiver"]["datagrams_per_s"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(m["receiver"]["bits_per_s"].get<double>(), 12800.0);
    EXPECT_EQ(m["receiver"]["spacing_ms"]["max"], 4.0);
    EXPECT_EQ(m["loss"]["lost"], 1);
    // 1 lost of 5 sent is 20 %.
    EXPECT_EQ(m["loss"]["lost_percent"], 20.0);
    EXPECT_EQ(m["loss"]["more_received_than_sent"], false);
    EXPECT_TRUE(m["loss"]["extra"].is_null());
    const json& v = m["delay_variation"];
    // One loss run, from datagram 3 to datagram 3 inclusive.
    EXPECT_EQ(m["loss"]["runs"], json::parse("[[3, 3]]"));
    EXPECT_EQ(m["loss"]["runs_total"], 1);
    EXPECT_EQ(v["alignment"], "inferred");
    EXPECT_TRUE(v["reference_spacing_ms"].is_null());
    EXPECT_EQ(v["alignment_confidence"]["loss_runs"], 1);
    EXPECT_EQ(v["alignment_confidence"]["uncertain_loss_runs"], 0);
    // With the loss placed by the times, the margin must be at least 1 ms. The arrival spacing of
    // 4 fits two 2 ms sends exactly.
    EXPECT_GE(v["alignment_confidence"]["least_margin_ms"].get<double>(), 1.0);
    // Three D values, one per receiver spacing, since the lost datagram has none.
    EXPECT_EQ(v["d_ms"]["count"], 3);
    EXPECT_EQ(v["mean_abs_d_ms"], 0.0);
    EXPECT_EQ(v["pdv_ms"]["p95_minus_p50"], 0.0);
}

// A summary that disagrees with the delays above it is no measurement: not
// 100 % loss with a delay variation, not 0.01 bytes a datagram.
TEST_F(Report, ASummaryThatDisagreesWithItsDelaysIsDamageNotAFigure) {
    std::string delays;
    for (int i = 0; i < 199; ++i) delays += "1 ";
    support::write_file(dir.file("clientlogdown.txt"),
                        crlf("Downloading\nClient IP address: 127.0.0.1\nBeginning Time: Sun Dec 13 15:40:53 2026\n"
                             "Delay times: " + delays + "\nElapsed Time: 250 ms \nDatagrams received: 0 \n"
                             "Bytes Received: 0 \n"));
    std::string sent;
    for (int i = 0; i < 200; ++i) sent += "1 ";
    // 200 datagrams carrying 1 byte in all cannot be right, so the sender's summary is damaged
    // too. The loss becomes unknown instead of a figure.
    support::write_file(dir.file("serverlogdown.txt"),
                        crlf("Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: " + sent +
                             "\nElapsed Time: 200 ms\nDatagrams Sent: 200\nBytes Sent: 1\n"));
    support::Finished f = report({});
    // Damaged records still give status 0: they are reported, not refused.
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("  record              damaged                     damaged\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("  loss                unknown (a record is damaged)\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("serverlogdown.txt:6: 'Bytes Sent: 1' is fewer bytes than the 200 datagrams"),
              std::string::npos) << f.out;
    EXPECT_NE(f.out.find("clientlogdown.txt:6: 'Datagrams received: 0' disagrees with the 199 delay values"),
              std::string::npos) << f.out;
    f = report({"--json"});
    const json m = json::parse(f.out)["measurements"][0];
    EXPECT_EQ(m["sender"]["complete"], false);
    EXPECT_EQ(m["sender"]["damaged"], true);
    // Payload size is withheld rather than computed as 1 / 200 bytes.
    EXPECT_TRUE(m["sender"]["payload_size"].is_null());
    EXPECT_TRUE(m["loss"]["lost_percent"].is_null());
    EXPECT_EQ(m["receiver"]["damaged"], true);
}

TEST_F(Report, MoreReceivedThanSentIsFlaggedNotNegativeLoss) {
    // In an upload, pulsetap's clientlogup.txt is the sender: it sent 3 datagrams. The server's
    // log claims 5 received with 4 spacings, which is 2 more than were sent.
    support::write_file(dir.file("clientlogup.txt"),
                        crlf("Uploading\nClient IP address: 127.0.0.1\nBeginning Time: Sun Dec 13 "
                             "15:40:53 2026\nDelay Times: 3 3 3 \nElapsed Time: 9 ms\nDatagrams "
                             "Sent: 3\nBytes Sent: 18\n"));
    support::write_file(dir.file("serverlogup.txt"),
                        crlf("Uploading:\nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay times: 3 "
                             "1 2 3 \nElapsed Time: 30 ms \nDatagrams received: 5 \nBytes "
                             "Received: 38 \n"));
    support::Finished f = report({});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("loss                unknown: 2 more datagrams received than sent "
                         "(foreign senders or duplicates)"),
              std::string::npos)
        << f.out;
    f = report({"--json"});
    const json m = json::parse(f.out)["measurements"][0];
    EXPECT_EQ(m["loss"]["more_received_than_sent"], true);
    EXPECT_EQ(m["loss"]["extra"], 2);
    // Loss is null rather than -2, and the surplus is reported separately as extra.
    EXPECT_TRUE(m["loss"]["lost"].is_null());
    EXPECT_TRUE(m["loss"]["lost_percent"].is_null());
}

TEST_F(Report, ListsEveryRecordOneLineEach) {
    // The second sender record stops inside its delay line with no summary, so the listing shows
    // it as unfinished, with "-" for datagrams and bytes and 2 delays.
    support::write_file(dir.file("serverlogdown.txt"),
                        lossy_sender + crlf("Downloading: \nBeginning Time: Sun Dec 13 16:00:00 "
                                            "2026\nDelay Times: 1 1 "));
    support::write_file(dir.file("clientlogdown.txt"), lossy_receiver);
    const support::Finished f = report({"--list"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string expected =
        "serverlogdown.txt: pulsehub download sender log, 2 records\n"
        "  #     kind              begin time                record      datagrams   bytes         delays\n"
        "  1     download sender   Sun Dec 13 15:40:53 2026  complete    5           40            5\n"
        "  2     download sender   Sun Dec 13 16:00:00 2026  unfinished  -           -             2\n"
        "\n"
        "clientlogdown.txt: pulsetap download receiver log, 1 record\n"
        "  #     kind              begin time                record      datagrams   bytes         delays\n"
        "  1     download receiver Sun Dec 13 15:40:53 2026  complete    4           32            3\n";
    EXPECT_EQ(f.out, expected);

    // The unfinished record is reported as such, with what it holds.
    const support::Finished last = report({"--json"});
    ASSERT_EQ(last.status, 0) << last.err;
    const json m = json::parse(last.out)["measurements"][0];
    EXPECT_EQ(m["sender"]["record"], 2);
    EXPECT_EQ(m["sender"]["complete"], false);
    EXPECT_TRUE(m["sender"]["datagrams"].is_null());
    EXPECT_EQ(m["sender"]["spacing_ms"]["count"], 2);
    EXPECT_EQ(m["loss"]["known"], false);
}

// Returns the first directory entry of PATH in which program is executable, or an empty string. An
// unset PATH falls back to /usr/bin:/bin.
std::string find_in_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // std::min turns a missing colon (npos) into the end of the string, so the last entry is
        // tried too. The loop then stops once start passes the end.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Width and height from a PNG's header chunk.
bool png_size(const std::string& png, unsigned& width, unsigned& height) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return false;
    // Each byte goes through unsigned char first, so values of 0x80 and above do not sign-extend
    // before the shifts.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    width = be32(16);
    height = be32(20);
    return true;
}

TEST_F(Report, PictureRendersWithARealSvgRenderer) {
    const std::string renderer = find_in_path("rsvg-convert");
    // Skipped, not failed, when no renderer is on PATH.
    if (renderer.empty()) GTEST_SKIP() << "rsvg-convert is not installed (Debian: librsvg2-bin)";

    // A small download with loss, and an upload long enough that the
    // per-datagram plot is drawn as ranges per pixel column.
    write_download_pair();
    std::string sent = "Uploading\nClient IP address: 127.0.0.1\nBeginning Time: Sun Dec 13 15:41:00 2026\nDelay Times: ";
    std::string received = "Uploading:\nBeginning Time: Sun Dec 13 15:41:00 2026\nDelay times: ";
    const int count = 5000;
    // The sender writes 5000 spacings cycling 1, 2, 3. The receiver skips i = 0, so it has 4999
    // spacings for its 5000 datagrams. Every 97th is a 40 ms spike, giving the plot outliers to
    // draw.
    for (int i = 0; i < count; ++i) {
        sent += std::to_string(1 + i % 3) + " ";
        if (i > 0) received += std::to_string(i % 97 == 0 ? 40 : 1 + (i * 7) % 4) + " ";
    }
    sent += "\nElapsed Time: 10000 ms\nDatagrams Sent: 5000\nBytes Sent: 50000\n";
    received += "\nElapsed Time: 10100 ms \nDatagrams received: 5000 \nBytes Received: 50000 \n";
    support::write_file(dir.file("clientlogup.txt"), crlf(sent));
    support::write_file(dir.file("serverlogup.txt"), crlf(received));

    const support::Finished f = report({"--svg", "report.svg"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("Picture: report.svg"), std::string::npos);
    const std::string svg = support::read_file(dir.file("report.svg"));
    for (const char* text : {"Download (pulsehub to pulsetap), begun Sun Dec 13 15:40:53 2026",
                             "Upload (pulsetap to pulsehub), begun Sun Dec 13 15:41:00 2026",
                             "Delay (ms)", "Time since the first datagram (ms)", "Time since the first datagram (s)", "Datagrams", "as sent (5 delays)",
                             "as received (3 delays)", "as received (4999 delays)"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;
    // Bounds the SVG size: the 5000-datagram upload must be drawn as per-column ranges, not one
    // point per datagram.
    EXPECT_LT(svg.size(), 400000u);  // a million datagrams must not make a million points

    const support::Finished png =
        support::run({renderer, "--format=png", "--output", dir.file("report.png"), dir.file("report.svg")},
                     dir.path);
    ASSERT_EQ(png.status, 0) << png.err;
    // Any renderer warning on stderr counts as a failure, not only a non-zero status.
    EXPECT_EQ(png.err, "");
    unsigned width = 0, height = 0;
    ASSERT_TRUE(png_size(support::read_file(dir.file("report.png")), width, height));
    // The rendered size must match the picture's declared dimensions.
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 1720u);
}

}  // namespace
