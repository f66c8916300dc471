// pulsereport --mesh and --openmetrics over folders laid out as the mesh
// playbook leaves them: a folder per ordered pair of hosts with the records
// of each direction, or a note of why a measurement failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using support::crlf;

using nlohmann::json;
namespace fs = std::filesystem;

// A download of 5 datagrams of which the third was lost, and one with
// none lost; an upload that arrived whole. The downloads last long enough
// (80 ms from the first arrival to the last) for a rate within 10 %.
const std::string lossy_down_sender = crlf(
    "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: 50 20 20 20 20 \n"
    "Elapsed Time: 130 ms\nDatagrams Sent: 5\nBytes Sent: 40\n");
// The receiver's three delay times are the gaps between its four arrivals, 80 ms in all; 3 × 8 =
// 24 bytes after the first arrival over 80 ms is 300 bytes/s, 2400 bit/s.
const std::string lossy_down_receiver = crlf(
    "Downloading\nClient IP address: 198.18.0.2\nBeginning Time: Sun Dec 13 15:40:53 2026\n"
    "Delay times: 20 40 20 \nElapsed Time: 200 ms \nDatagrams received: 4 \nBytes Received: 32 \n");
// The same sender as the lossy case; its receiver below gets all five datagrams.
const std::string down_sender = crlf(
    "Downloading: \nBeginning Time: Sun Dec 13 15:40:53 2026\nDelay Times: 50 20 20 20 20 \n"
    "Elapsed Time: 130 ms\nDatagrams Sent: 5\nBytes Sent: 40\n");
// Four gaps of 20, 30, 10 and 20 ms, again 80 ms, with 4 × 8 = 32 bytes after the first arrival:
// 400 bytes/s, 3200 bit/s.
const std::string down_receiver = crlf(
    "Downloading\nClient IP address: 198.18.0.1\nBeginning Time: Sun Dec 13 15:40:53 2026\n"
    "Delay times: 20 30 10 20 \nElapsed Time: 200 ms \nDatagrams received: 5 \nBytes Received: 40 \n");
// An upload's client record of four datagrams and 32 bytes; up_receiver is its server side with
// all four received.
const std::string up_sender = crlf(
    "Uploading\nClient IP address: 198.18.0.2\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay Times: 2 2 2 2 \n"
    "Elapsed Time: 8 ms\nDatagrams Sent: 4\nBytes Sent: 32\n");
const std::string up_receiver = crlf(
    "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: 2 2 2 \nElapsed Time: 300 ms \n"
    "Datagrams received: 4 \nBytes Received: 32 \n");
// A server upload record cut off inside its delay times with no closing newline, which the report
// calls unfinished.
const std::string unfinished_receiver = crlf(
    "Uploading:\nBeginning Time: Sun Dec 13 15:40:54 2026\nDelay times: 2 2 ");

// Each test gets its own temporary folder; report runs the built pulsereport with that folder as
// working directory, so relative paths in the arguments are read there.
struct Mesh : ::testing::Test {
    support::TempDir dir;

    support::Finished report(std::vector<std::string> args) {
        args.insert(args.begin(), PULSEREPORT_PATH);
        return support::run(args, dir.path);
    }

    // Creates missing parent folders first, so a pair folder comes into being with its first file.
    void put(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(dir.file(path)).parent_path());
        support::write_file(dir.file(path), bytes);
    }

    // Three hosts: a to b measured both ways (a lossy download), b to a
    // failed in both directions, a to c a download only, c to a an upload
    // whose receiver's record ends unfinished, b and c not at all.
    void lay_out_run(const std::string& run) {
        // Pair folders are named server__client: a__b holds both directions between server a and
        // client b.
        put(run + "/a__b/serverlogdown.txt", lossy_down_sender);
        put(run + "/a__b/clientlogdown.txt", lossy_down_receiver);
        put(run + "/a__b/serverlogup.txt", up_receiver);
        put(run + "/a__b/clientlogup.txt", up_sender);
        // Failure notes stand in for records; the download note spans two lines, which the report
        // joins with a space.
        put(run + "/b__a/download.failed", "ssh to b failed:\nConnection refused\n");
        put(run + "/b__a/upload.failed", "ssh to b failed: Connection refused\n");
        put(run + "/a__c/serverlogdown.txt", down_sender);
        put(run + "/a__c/clientlogdown.txt", down_receiver);
        // c__a's download has only its client record, so it fails as a missing serverlogdown.txt,
        // and its upload fails on the unfinished server record.
        put(run + "/c__a/clientlogup.txt", up_sender);
        put(run + "/c__a/serverlogup.txt", unfinished_receiver);
        put(run + "/c__a/clientlogdown.txt", down_receiver);
        // A folder without "__" in its name; the host count of 3 shows it is not taken for a pair.
        put(run + "/notes/readme.txt", "not a pair folder");
    }

    // Splits on '\n' only: a carriage return stays inside its line, and text after the last
    // newline is dropped.
    std::vector<std::string> csv_lines(const std::string& path) {
        std::vector<std::string> lines;
        std::string text = support::read_file(path), line;
        for (const char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

TEST_F(Mesh, MatrixShowsEveryPairItsFiguresAndWhyTheFailedOnesFailed) {
    // Seven measurements: both directions of a__b, both failed ones of b__a, a__c's download, and
    // both of c__a, which fail too, giving 4 failed.
    lay_out_run("20261213T224500Z");
    const support::Finished f = report({"--mesh", "20261213T224500Z", "--csv", "rows.csv"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string& out = f.out;
    // Hosts are counted from pair folder names, and failed measurements count among the seven.
    EXPECT_NE(out.find("Mesh 20261213T224500Z (20261213T224500Z): 3 hosts, 7 measurements, 4 failed\n"),
              std::string::npos) << out;
    // The loss matrix of the download: a->b lost 1 of 5, a->c nothing, b->a
    // failed, b->c and c->b never measured, c->a's download has one record.
    EXPECT_NE(out.find("loss %                  a       b       c\n"
                       "  a                     -       20      0\n"
                       "  b                     failed  -       .\n"
                       "  c                     failed  .       -\n"),
              std::string::npos) << out;
    // Rows of the matrix are servers and columns clients, as the b row's "failed" under a shows;
    // each failed cell's reason is listed below, here the note's two lines joined by a space.
    EXPECT_NE(out.find("  b -> a download: ssh to b failed: Connection refused\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  c -> a download: "), std::string::npos) << out;
    // The missing file and the unfinished record are each named in their failure's reason.
    EXPECT_NE(out.find("serverlogdown.txt is missing"), std::string::npos) << out;
    EXPECT_NE(out.find("  c -> a upload: "), std::string::npos) << out;
    EXPECT_NE(out.find("serverlogup.txt holds an unfinished record"), std::string::npos) << out;

    // Eight lines: a header and one row per measurement, ordered by server, then client, then
    // download before upload, so row 4 is b -> a's download.
    const std::vector<std::string> rows = csv_lines(dir.file("rows.csv"));
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], "time,server,client,direction,result,sent,received,loss_percent,received_bits_per_s,"
                       "jitter_ms,pdv_p95_minus_p50_ms,reason");
    // 3 arrivals after the first, 8 bytes each, over 80 ms of delays.
    EXPECT_EQ(rows[1].rfind("20261213T224500Z,a,b,download,ok,5,4,20,2400,", 0), 0u) << rows[1];
    // rfind at position 0 tests only the start of a row, leaving jitter and PDV unchecked; a -> c
    // lost nothing and carries 3200 bit/s.
    EXPECT_EQ(rows[3].rfind("20261213T224500Z,a,c,download,ok,5,5,0,3200,", 0), 0u) << rows[3];
    // A failed row leaves every figure empty and ends with the note's text.
    EXPECT_EQ(rows[4], "20261213T224500Z,b,a,download,failed,,,,,,,ssh to b failed: Connection refused");

    const support::Finished j = report({"--mesh", "20261213T224500Z", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    // One mesh entry per run, its pairs in the same order as the CSV rows.
    const json mesh = json::parse(j.out)["mesh"];
    ASSERT_EQ(mesh.size(), 1u);
    EXPECT_EQ(mesh[0]["hosts"], json({"a", "b", "c"}));
    ASSERT_EQ(mesh[0]["pairs"].size(), 7u);
    const json& a_b = mesh[0]["pairs"][0];
    EXPECT_EQ(a_b["direction"], "download");
    EXPECT_EQ(a_b["ok"], true);
    EXPECT_EQ(a_b["loss_percent"], 20.0);
    EXPECT_EQ(a_b["received_bits_per_s"], 2400.0);
    // Index 4 is b -> a's download, which failed: its loss is null and its reason kept.
    EXPECT_TRUE(mesh[0]["pairs"][4]["loss_percent"].is_null());
    EXPECT_EQ(mesh[0]["pairs"][4]["reason"], "ssh to b failed: Connection refused");

    // The figures of a pair are those of the report of that pair alone.
    const support::Finished alone = report({"--dir", "20261213T224500Z/a__b", "--json"});
    // A report of a__b alone must give the same jitter and PDV as the mesh cells.
    ASSERT_EQ(alone.status, 0) << alone.err;
    const json measured = json::parse(alone.out);
    for (const json& m : measured["measurements"]) {
        // Pairs 0 and 1 are a__b's download and upload, matched by direction.
        const json& cell = mesh[0]["pairs"][m["direction"] == "download" ? 0 : 1];
        EXPECT_EQ(cell["direction"], m["direction"]);
        EXPECT_EQ(cell["jitter_ms"], m["delay_variation"]["jitter_rfc3550_ms"]);
        EXPECT_EQ(cell["pdv_p95_minus_p50_ms"], m["delay_variation"]["pdv_ms"]["p95_minus_p50"]);
    }
}

TEST_F(Mesh, ResultsOfSeveralTimesGiveARowPerTimeAndThePictureOfTheNewest) {
    // Two runs under one folder; the newer holds only a__b's lossless download.
    lay_out_run("results/20261213T224500Z");
    put("results/20261213T230000Z/a__b/serverlogdown.txt", down_sender);
    put("results/20261213T230000Z/a__b/clientlogdown.txt", down_receiver);
    // A plain file beside the run folders, which is passed over.
    put("results/latest.txt", "not a run");
    const support::Finished f = report({"--mesh", "results", "--csv", "rows.csv", "--svg", "mesh.svg"});
    ASSERT_EQ(f.status, 0) << f.err;
    // Runs are reported oldest first.
    const std::size_t older = f.out.find("Mesh 20261213T224500Z"), newer = f.out.find("Mesh 20261213T230000Z");
    ASSERT_NE(older, std::string::npos);
    ASSERT_NE(newer, std::string::npos);
    EXPECT_LT(older, newer);
    const std::vector<std::string> rows = csv_lines(dir.file("rows.csv"));
    // Nine lines: a header, seven rows of the older run and one of the newer.
    ASSERT_EQ(rows.size(), 9u);
    // The path a -> b: its download lost a datagram, then none.
    EXPECT_EQ(rows[1].rfind("20261213T224500Z,a,b,download,ok,5,4,20,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[8].rfind("20261213T230000Z,a,b,download,ok,5,5,0,", 0), 0u) << rows[8];
    // The picture shows only the newest run, with its 2 hosts, and says how many runs there were.
    const std::string svg = support::read_file(dir.file("mesh.svg"));
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("Mesh 20261213T230000Z: 2 hosts"), std::string::npos);
    EXPECT_NE(svg.find("The newest of 2 runs"), std::string::npos);
}

TEST_F(Mesh, NoMeshAndWrongCommandLinesAreRefused) {
    // A folder with no pair folders and a path that does not exist both end with status 1, each
    // with its own message.
    put("empty/readme.txt", "nothing here");
    support::Finished f = report({"--mesh", "empty"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("no mesh results in empty"), std::string::npos) << f.err;
    f = report({"--mesh", "absent"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("Could not read absent"), std::string::npos) << f.err;
    // Options that cannot go together end with status 2 and an "excludes" message; args[2] names
    // the case on failure.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--mesh", "x", "--history"}, {"--mesh", "x", "--list"}, {"--mesh", "x", "a", "b"},
             {"--mesh", "x", "--record", "1"}, {"--openmetrics", "m.prom", "--list"}}) {
        f = report(args);
        EXPECT_EQ(f.status, 2) << args[2];
        EXPECT_NE(f.err.find("excludes"), std::string::npos) << f.err;
    }
}

// promtool from Debian's prometheus package, when it is installed.
bool promtool_accepts(const std::string& path, std::string& said) {
    // The path goes inside single quotes for the shell, and stderr joins stdout so promtool's
    // complaints are collected.
    const std::string command = "promtool check metrics < '" + path + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    // Accepted only when promtool exits with status 0; a failed popen counts as refused.
    return pclose(pipe) == 0;
}

// std::system returns 0 only when the shell finds promtool.
bool has_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST_F(Mesh, OpenMetricsOfAMeasurementAndOfAMeshArePromtoolClean) {
    lay_out_run("20261213T224500Z");
    // A single pair's files outside any mesh, reported with --dir.
    put("single/serverlogdown.txt", lossy_down_sender);
    put("single/clientlogdown.txt", lossy_down_receiver);
    support::Finished f = report({"--dir", "single", "--openmetrics", "single.prom"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string single = support::read_file(dir.file("single.prom"));
    // Each metric family is preceded by its TYPE and UNIT lines.
    EXPECT_NE(single.find("# TYPE pulse_loss_ratio gauge\n# UNIT pulse_loss_ratio ratio\n"), std::string::npos);
    // One measurement names no host: its labels are the direction and the
    // client's address from its record. Each value is the shortest text
    // that reads back as the same number.
    EXPECT_NE(single.find("pulse_loss_ratio{direction=\"download\",client_address=\"198.18.0.2\"} 0.2\n"),
              std::string::npos)
        << single;
    // 1 of 5 lost gives 0.2, and 24 bytes over 80 ms gives 300 bytes per second, the 2400 bit/s of
    // the CSV divided by 8.
    EXPECT_NE(single.find("pulse_received_rate_bytes_per_second{direction=\"download\",client_address=\"198.18.0.2\"} "
                          "300\n"),
              std::string::npos)
        << single;
    // The file must end with the "# EOF" line.
    EXPECT_EQ(single.substr(single.size() - 6), "# EOF\n");

    f = report({"--mesh", "20261213T224500Z", "--openmetrics", "mesh.prom"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string mesh = support::read_file(dir.file("mesh.prom"));
    EXPECT_NE(mesh.find("pulse_mesh_run_timestamp_seconds{} 1797201900\n"), std::string::npos) << mesh;
    // b -> a's upload failed and is reported with ok 0.
    EXPECT_NE(mesh.find("pulse_measurement_ok{server=\"b\",client=\"a\",direction=\"upload\"} 0\n"),
              std::string::npos);
    EXPECT_NE(mesh.find("pulse_loss_ratio{server=\"a\",client=\"b\",direction=\"download\"} 0.2\n"),
              std::string::npos);
    // A failed measurement has no figures, only its state.
    EXPECT_EQ(mesh.find("pulse_loss_ratio{server=\"b\""), std::string::npos);
    // In the test folder only the two .prom outputs are files; everything else there is a folder.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".prom") << entry.path();

    // The checks above run with or without promtool; only the promtool check is skipped when it is
    // absent.
    if (!has_promtool()) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
    for (const char* file : {"single.prom", "mesh.prom"}) {
        std::string said;
        EXPECT_TRUE(promtool_accepts(dir.file(file), said)) << file << ": " << said;
    }
}

// Host names are a pair folder's name, which may hold anything: quotes and
// backslashes, bytes that are no UTF-8, control characters. Each output
// takes them as its format needs, and none is broken by them.
TEST_F(Mesh, NamesWithQuotesControlsAndBytesThatAreNoUtf8BreakNoOutput) {
    const std::string run = "20261213T224500Z/";
    // Each name splits at "__" into server and client: q"x served q\x and q\x served q"x, and the
    // others pair b with a host whose name holds a non-UTF-8 byte, a carriage return or an escape
    // sequence.
    for (const std::string& pair : {std::string("q\"x__q\\x"), std::string("q\\x__q\"x"), std::string("a\xff__b"),
                                    std::string("a\xfe__b"), std::string("cr\r__b"), std::string("esc\x1b[31m__b")}) {
        put(run + pair + "/serverlogdown.txt", down_sender);
        put(run + pair + "/clientlogdown.txt", down_receiver);
    }
    const support::Finished f = report({"--mesh", run, "--csv", "mesh.csv", "--openmetrics", "mesh.prom",
                                        "--svg", "mesh.svg"});
    ASSERT_EQ(f.status, 0) << f.err;

    // The terminal gets no control character from a name.
    for (const char c : f.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // The terminal gets only newlines and printable bytes; unshowable bytes appear as \x and two
    // hex digits, 0xff as \xff, carriage return as \x0d, ESC as \x1b, while quotes and backslashes
    // pass unchanged.
    for (const char* shown : {"q\"x", "q\\x", "a\\xff", "a\\xfe", "cr\\x0d", "esc\\x1b[31m"})
        EXPECT_NE(f.out.find(shown), std::string::npos) << shown << "\n" << f.out;

    const std::string prom = support::read_file(dir.file("mesh.prom"));
    for (const char* labels : {"{server=\"q\\\"x\",client=\"q\\\\x\",direction=\"download\"}",
                               "{server=\"q\\\\x\",client=\"q\\\"x\",direction=\"download\"}",
                               "{server=\"a\\\\xff\",client=\"b\",direction=\"download\"}",
                               "{server=\"a\\\\xfe\",client=\"b\",direction=\"download\"}",
                               "{server=\"cr\\\\x0d\",client=\"b\",direction=\"download\"}"})
        EXPECT_NE(prom.find(std::string("pulse_measurement_ok") + labels + " 1\n"), std::string::npos)
            << labels << "\n" << prom;

    // CSV: valid UTF-8, and a field with a carriage return quoted.
    const std::string csv = support::read_file(dir.file("mesh.csv"));
    // CSV gets a non-UTF-8 byte as U+FFFD, the three bytes EF BF BD, not as a \x escape.
    EXPECT_EQ(csv.find('\xff'), std::string::npos);
    EXPECT_NE(csv.find(",a\xef\xbf\xbd,b,download,ok,"), std::string::npos) << csv;
    // A field with a carriage return or a double quote is quoted, an inner quote doubled; a
    // backslash alone needs no quoting.
    EXPECT_NE(csv.find(",\"cr\r\",b,download,ok,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"q\"\"x\",q\\x,download,ok,"), std::string::npos) << csv;
    // JSON and SVG: valid UTF-8 and no raw control characters.
    const support::Finished j = report({"--mesh", run, "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    json parsed;
    // nlohmann's parser throws on text that is not valid JSON, invalid UTF-8 in a string included.
    EXPECT_NO_THROW(parsed = json::parse(j.out));
    const std::string svg = support::read_file(dir.file("mesh.svg"));
    // The SVG is held to the same limits as the terminal: no control byte but newline, and no
    // 0xff.
    for (const char c : svg) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_EQ(svg.find('\xff'), std::string::npos);

    if (!has_promtool()) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
    std::string said;
    EXPECT_TRUE(promtool_accepts(dir.file("mesh.prom"), said)) << said << "\n" << prom;
}

// "results/20261214T021610Z/", "." inside it and a link to it all name the
// same run, and the run's time reaches every output.
TEST_F(Mesh, ATrailingSlashDotOrLinkChangesNothing) {
    lay_out_run("results/20261213T224500Z");
    // latest is a relative link inside results pointing at the run folder.
    fs::create_directory_symlink("20261213T224500Z", dir.file("results/latest"));
    const std::string run_folder = dir.file("results/20261213T224500Z");
    // Each spelling runs from the folder it is relative to, the two "." forms from inside the run
    // itself.
    for (const auto& [args, cwd] :
         {std::pair{std::vector<std::string>{"--mesh", "results/20261213T224500Z/"}, dir.path},
          std::pair{std::vector<std::string>{"--mesh", "results/20261213T224500Z//"}, dir.path},
          std::pair{std::vector<std::string>{"--mesh", "."}, run_folder},
          std::pair{std::vector<std::string>{"--mesh", "./"}, run_folder},
          std::pair{std::vector<std::string>{"--mesh", "results/latest/"}, dir.path}}) {
        SCOPED_TRACE(args[1] + " in " + cwd);
        std::vector<std::string> command = {PULSEREPORT_PATH};
        command.insert(command.end(), args.begin(), args.end());
        const std::string out = dir.file("out");
        fs::create_directories(out);
        // CSV and OpenMetrics get an output path; JSON goes to standard output and is checked for
        // the run's time.
        for (const std::string extra : {"--json", "--csv", "--openmetrics"}) {
            std::vector<std::string> call = command;
            call.push_back(extra);
            if (extra != "--json") call.push_back(out + "/mesh" + (extra == "--csv" ? ".csv" : ".prom"));
            const support::Finished f = support::run(call, cwd);
            ASSERT_EQ(f.status, 0) << f.err;
            if (extra == "--json") {
                // The time comes from the run folder's name even when it is reached as "." or
                // through the link.
                EXPECT_EQ(json::parse(f.out)["mesh"][0]["time"], "20261213T224500Z");
            }
        }
        const support::Finished text = support::run(command, cwd);
        EXPECT_EQ(text.out.rfind("Mesh 20261213T224500Z (", 0), 0u) << text.out;
        // No trailing slash may reach the shown folder name before "):".
        EXPECT_EQ(text.out.find("/):"), std::string::npos) << text.out;
        EXPECT_NE(support::read_file(out + "/mesh.csv").find("\n20261213T224500Z,a,b,download,ok,"), std::string::npos);
        EXPECT_NE(support::read_file(out + "/mesh.prom").find("pulse_mesh_run_timestamp_seconds{} 1797201900\n"),
                  std::string::npos);
        // Removing the outputs after each spelling keeps a file written by an earlier spelling
        // from passing the next one's checks.
        fs::remove_all(out);
    }
}

}  // namespace
