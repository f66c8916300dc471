// pulsereport under hostile and damaged input, as a user runs it: the whole
// pipeline (report, listing, history, rows, picture) over damaged,
// interleaved and non-UTF-8 inputs; outputs that would overwrite an input;
// inputs that cannot seek; a standard output that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using support::crlf;

using nlohmann::json;

std::string send_record(const std::string& time, const std::string& delays, int datagrams) {
    return crlf("Uploading\nClient IP address: 127.0.0.1\nBeginning Time: " + time + "\nDelay Times: " +
                delays + "\nElapsed Time: 40 ms\nDatagrams Sent: " + std::to_string(datagrams) +
                "\nBytes Sent: " + std::to_string(datagrams * 10) + "\n");
}

std::string receive_record(const std::string& time, const std::string& delays, int datagrams) {
    return crlf("Uploading:\nBeginning Time: " + time + "\nDelay times: " + delays +
                "\nElapsed Time: 50 ms \nDatagrams received: " + std::to_string(datagrams) +
                " \nBytes Received: " + std::to_string(datagrams * 10) + " \n");
}

const std::string t1 = "Sun Dec 13 15:40:53 2026", t2 = "Sun Dec 13 15:45:00 2026",
                  t3 = "Sun Dec 13 15:50:00 2026";

struct Robust : ::testing::Test {
    support::TempDir dir;

    support::Finished report(std::vector<std::string> args, const std::string& cwd = "") {
        args.insert(args.begin(), PULSEREPORT_PATH);
        return support::run(args, cwd.empty() ? dir.path : cwd);
    }
    // Through a shell, for redirections and process substitution.
    support::Finished shell(const std::string& command) {
        return support::run({"/bin/bash", "-c", command}, dir.path);
    }
};

// Three runs; the receiver's second record was cut in the middle of a
// number by a file-size limit and the next run's header follows the digit;
// between the second and third, two servers wrote to one file at once.
TEST_F(Robust, DamagedAndInterleavedRecordsNeverHideTheOthers) {
    support::write_file(dir.file("clientlogup.txt"),
                        send_record(t1, "9 2 2 2 ", 4) + send_record(t2, "9 2 2 2 ", 4) +
                            send_record(t3, "9 2 3 2 ", 4));
    const std::string cut = crlf("Uploading:\nBeginning Time: " + t2 + "\nDelay times: 2 2 1");
    const std::string interleaved =
        crlf("Uploading:\nBeginning Time: " + t2 + "\nDelay times: 7 7 ") +
        crlf("Uploading:\nBeginning Time: " + t2 + "\nDelay times: 8 \n7 7 \n");
    support::write_file(dir.file("serverlogup.txt"),
                        receive_record(t1, "2 2 2 ", 4) + cut + interleaved + receive_record(t3, "2 3 2 ", 4));

    // The listing names the damage with its file and line; the records
    // before and after it are whole.
    support::Finished f = report({"--list", "--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    const json list = json::parse(f.out);
    const json& records = list["files"][1]["records"];
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["complete"], true);
    EXPECT_EQ(records[1]["damaged"], true);
    EXPECT_EQ(records[1]["damage"], "serverlogup.txt:9: delay value 3 is cut short: 'U' follows its digits, not a space");
    EXPECT_EQ(records[1]["delay_count"], 2);
    EXPECT_EQ(records[2]["damaged"], false);  // unfinished: the next header follows its last space
    EXPECT_EQ(records[2]["complete"], false);
    EXPECT_EQ(records[3]["damaged"], true);
    EXPECT_EQ(records[4]["complete"], true);
    EXPECT_EQ(records[4]["damaged"], false);
    f = report({"--list"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("  2     upload receiver   " + t2 + "  damaged     -           -             2\n"),
              std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("serverlogup.txt:9: delay value 3 is cut short"), std::string::npos) << f.out;

    // The last run is reported as usual, row by row too.
    f = report({"--json", "--csv", "rows.csv", "--svg", "report.svg"});
    ASSERT_EQ(f.status, 0) << f.err;
    json m = json::parse(f.out)["measurements"][0];
    EXPECT_EQ(m["sender"]["record"], 3);
    EXPECT_EQ(m["receiver"]["record"], 5);  // the files hold 3 and 5 records: the last of each
    EXPECT_EQ(m["delay_variation"]["alignment"], "exact");
    EXPECT_EQ(support::read_file(dir.file("rows.csv")),
              "direction,index,send_delay_ms,arrival_delay_ms,d_ms\n"
              "upload,1,9,,\nupload,2,2,2,0\nupload,3,3,3,0\nupload,4,2,2,0\n");
    EXPECT_NE(support::read_file(dir.file("report.svg")).find("</svg>"), std::string::npos);

    // The damaged record itself, with what it holds.
    f = report({"--json", "--record", "2"});
    ASSERT_EQ(f.status, 0) << f.err;
    m = json::parse(f.out)["measurements"][0];
    EXPECT_EQ(m["receiver"]["damaged"], true);
    EXPECT_EQ(m["receiver"]["delay_count"], 2);
    EXPECT_EQ(m["loss"]["known"], false);

    // Every run, one row each, the damaged one marked.
    f = report({"--history", "--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    const json runs = json::parse(f.out)["history"][0]["runs"];
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["lost_percent"], 0.0);
    EXPECT_EQ(runs[0]["alignment"], "exact");
    EXPECT_EQ(runs[1]["damaged"], true);
    EXPECT_TRUE(runs[1]["lost_percent"].is_null());
    EXPECT_EQ(runs[2]["receiver_record"], 3);
}

TEST_F(Robust, HistoryHasARowPerRunAsTextJsonCsvAndPicture) {
    support::write_file(dir.file("clientlogup.txt"),
                        send_record(t1, "9 2 2 2 ", 4) + send_record(t2, "9 2 2 2 2 ", 5));
    support::write_file(dir.file("serverlogup.txt"),
                        receive_record(t1, "2 4 2 ", 4) + receive_record(t2, "2 2 2 ", 4));
    const support::Finished f = report({"--history", "--csv", "runs.csv", "--svg", "runs.svg"});
    ASSERT_EQ(f.status, 0) << f.err;
    // Run 1: D = 0 2 0: J = 2/16 * 15/16; running sums 0 0 2 2, p95 - p50 = 2 - 1.
    EXPECT_NE(f.out.find("Upload (pulsetap to pulsehub): clientlogup.txt (sender) with serverlogup.txt "
                         "(receiver), 2 runs\n"),
              std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("  1     " + t1 + "  4           4           0         0.117      1               exact"),
              std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("  2     " + t2 + "  5           4           20"), std::string::npos) << f.out;
    EXPECT_EQ(support::read_file(dir.file("runs.csv")),
              "direction,sender_record,receiver_record,begin_time,sent,received,loss_percent,jitter_ms,"
              "pdv_p95_minus_p50_ms,alignment\n"
              "upload,1,1," + t1 + ",4,4,0,0.117188,1,exact\n"
              "upload,2,2," + t2 + ",5,4,20,0,0,inferred\n");
    const std::string svg = support::read_file(dir.file("runs.svg"));
    for (const char* text : {"Upload (pulsetap to pulsehub): 2 runs", "Loss (%)", "Jitter (ms)", "PDV (ms)"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;

    const support::Finished wrong = report({"--history", "--record", "1"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("does not take --record"), std::string::npos) << wrong.err;
}

TEST_F(Robust, NamesThatAreNotUtf8StillMakeJsonAndAPicture) {
    const std::string folder = dir.file("runs-\xff\xfe");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    support::write_file(folder + "/clientlogup.txt", send_record(t1, "9 2 2 2 ", 4));
    support::write_file(folder + "/serverlogup.txt", receive_record(t1, "2 2 2 ", 4));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "--dir", folder}, {"--json", "--list", "--dir", folder},
          {"--json", "--history", "--dir", folder}}) {
        SCOPED_TRACE(args[1]);
        const support::Finished f = report(args);
        ASSERT_EQ(f.status, 0) << f.err;
        json j;
        ASSERT_NO_THROW(j = json::parse(f.out));
        EXPECT_NE(f.out.find("runs-\xef\xbf\xbd\xef\xbf\xbd/"), std::string::npos) << f.out;
    }
    const support::Finished f = report({"--dir", folder, "--svg", "report.svg"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string svg = support::read_file(dir.file("report.svg"));
    EXPECT_EQ(svg.find('\xff'), std::string::npos);

    // The text and the messages go to a terminal: a name's control
    // characters and stray bytes are shown, never sent raw.
    const std::string escape = dir.file("runs-\x1b[2J\r");
    ASSERT_EQ(rename(folder.c_str(), escape.c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dir", escape}, {"--list", "--dir", escape}, {"--history", "--dir", escape},
          {escape + "/clientlogup.txt", escape + "/nothing"}}) {
        SCOPED_TRACE(args[0]);
        const support::Finished t = report(args);
        for (const std::string* stream : {&t.out, &t.err})
            for (const char c : *stream) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
        EXPECT_NE((t.out + t.err).find("runs-\\x1b[2J\\x0d/"), std::string::npos) << t.out << t.err;
    }
}

// A stream 10 ms apart through a path that never varies, losing the sends
// in `lost` (1-based): every loss's place is sure. The sender's and the
// receiver's delays, and how many arrived.
struct Lossy {
    std::string sent, received;
    int arrived = 0;
};

Lossy lossy_stream(int sends, const std::vector<std::pair<int, int>>& lost) {
    Lossy s;
    int previous = 0;
    for (int j = 1; j <= sends; ++j) {
        s.sent += "10 ";
        if (std::any_of(lost.begin(), lost.end(), [&](const auto& r) { return j >= r.first && j <= r.second; }))
            continue;
        if (previous != 0) s.received += std::to_string(10 * (j - previous)) + " ";
        previous = j;
        ++s.arrived;
    }
    return s;
}

// The loss runs are written out by hand, not as a tree of JSON values:
// the document must read exactly as the tree prints it, each measurement
// with its own runs, even where a name carries the text that stands in
// for them until they are written.
TEST_F(Robust, LossRunsInTheJsonAreEachMeasurementsOwnAsTheTreePrintsThem) {
    const std::vector<std::pair<int, int>> up_runs = {{5, 5}, {40, 42}, {77, 77}, {150, 151}};
    const std::vector<std::pair<int, int>> down_runs = {{9, 9}, {100, 103}};
    const std::string folder = dir.file("x\"runs\": \"\x01loss runs 1\"");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const Lossy up = lossy_stream(200, up_runs), down = lossy_stream(160, down_runs);
    support::write_file(folder + "/clientlogup.txt", send_record(t1, up.sent, 200));
    support::write_file(folder + "/serverlogup.txt", receive_record(t1, up.received, up.arrived));
    support::write_file(folder + "/serverlogdown.txt",
                        crlf("Downloading: \nBeginning Time: " + t2 + "\nDelay Times: " + down.sent +
                             "\nElapsed Time: 1600 ms\nDatagrams Sent: 160\nBytes Sent: 1600\n"));
    support::write_file(folder + "/clientlogdown.txt",
                        crlf("Downloading\nClient IP address: 127.0.0.1\nBeginning Time: " + t2 +
                             "\nDelay times: " + down.received + "\nElapsed Time: 1610 ms \nDatagrams received: " +
                             std::to_string(down.arrived) + " \nBytes Received: " +
                             std::to_string(down.arrived * 10) + " \n"));
    const support::Finished f = report({"--json", "--dir", folder});
    ASSERT_EQ(f.status, 0) << f.err;
    json j;
    ASSERT_NO_THROW(j = json::parse(f.out));
    EXPECT_EQ(nlohmann::ordered_json::parse(f.out).dump(2) + "\n", f.out);
    ASSERT_EQ(j["measurements"].size(), 2u) << f.out;
    for (const json& m : j["measurements"]) {
        const auto& runs = m["direction"] == "upload" ? up_runs : down_runs;
        SCOPED_TRACE(m["direction"].get<std::string>());
        EXPECT_EQ(m["delay_variation"]["alignment"], "inferred");
        using Runs = std::vector<std::pair<int, int>>;
        EXPECT_EQ(m["loss"]["runs"].get<Runs>(), runs);
        EXPECT_EQ(m["loss"]["runs_total"], runs.size());
        EXPECT_NE(m["sender"]["file"].get<std::string>().find("\x01loss runs 1"), std::string::npos);
    }
}

TEST_F(Robust, OutputsThatWouldOverwriteAnInputAreRefused) {
    const std::string sent = send_record(t1, "9 2 2 2 ", 4);
    support::write_file(dir.file("clientlogup.txt"), sent);
    support::write_file(dir.file("serverlogup.txt"), receive_record(t1, "2 2 2 ", 4));
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--csv", "clientlogup.txt"}, "--csv clientlogup.txt names the log file clientlogup.txt"},
        {{"--svg", "./clientlogup.txt"}, "--svg ./clientlogup.txt names the log file clientlogup.txt"},
        {{"--svg", dir.file("clientlogup.txt"), "serverlogup.txt", "clientlogup.txt"}, "--svg"},
        {{"--history", "--csv", "clientlogup.txt"}, "--csv"},
        {{"--csv", "same", "--svg", "same"}, "--csv same and --svg same name the same file"},
        {{"--csv", "same", "--openmetrics", "./same"}, "--csv same and --openmetrics ./same name the same file"},
        {{"--csv", "-", "--svg", "-"}, "both ask for the standard output"},
        {{"--json", "--openmetrics", "-"}, "where --json asks for the report"},
        {{"--svg", "."}, "--svg . is a folder"},
        {{"--mesh", ".", "--csv", "X", "--svg", "X"}, "--csv X and --svg X name the same file"},
        {{"--csv", "new/"}, "--csv new/ names a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const support::Finished f = report(c.args);
        EXPECT_EQ(f.status, 2);
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_EQ(support::read_file(dir.file("clientlogup.txt")), sent);
    }
}

// What the files of a call held before it, byte for byte, and what kind
// of file each was.
struct Snapshot {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, int>> kinds;
};

Snapshot snapshot(const std::string& root) {
    Snapshot s;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        s.kinds.push_back({entry.path().string(), static_cast<int>(st.st_mode & S_IFMT)});
        if (S_ISREG(st.st_mode)) s.files.push_back({entry.path().string(), support::read_file(entry.path())});
    }
    std::sort(s.files.begin(), s.files.end());
    std::sort(s.kinds.begin(), s.kinds.end());
    return s;
}

std::string trace_text(const char* program, const char* side, int datagrams) {
    std::string text = std::string("pulsetrace 1 program=") + program + " mode=upload side=" + side +
                       " clock=CLOCK_MONOTONIC arrival=user local=127.0.0.1:0 begin=2026-12-13T20:37:16Z "
                       "begin_clock_ns=1000000 realtime_minus_clock_ns=0\n";
    const bool sends = std::string(side) == "send";
    for (int i = 1; i <= datagrams; ++i)
        text += std::string(sends ? "s" : "r") + " P " + std::to_string(i) + " 10 " + std::to_string(1000000 + i * 2000000) +
                (sends ? "" : " - 127.0.0.1:40000") + "\n";
    return text + "end realtime_minus_clock_ns=0\n";
}

// Every output option of every kind of report, aimed at what it must
// never replace or follow: a link planted where a temporary file would
// go, a device node, a FIFO, and each file the call reads. No input
// changes; a device or FIFO is written as it is and stays what it was.
TEST_F(Robust, EveryOutputOptionWritesSafelyAndNeverOverAnInput) {
    support::TempDir work;
    const std::string in = work.file("in"), out = work.file("out");
    std::filesystem::create_directories(in + "/run/a__b");
    std::filesystem::create_directories(out);
    support::write_file(in + "/clientlogup.txt", send_record(t1, "9 20 20 20 ", 4));
    support::write_file(in + "/serverlogup.txt", receive_record(t1, "20 20 20 ", 4));
    support::write_file(in + "/clientlogup.trace", trace_text("pulsetap", "send", 4));
    support::write_file(in + "/serverlogup.trace", trace_text("pulsehub", "receive", 4));
    support::write_file(in + "/run/a__b/clientlogup.txt", send_record(t1, "9 20 20 20 ", 4));
    support::write_file(in + "/run/a__b/serverlogup.txt", receive_record(t1, "20 20 20 ", 4));
    support::write_file(in + "/run/a__b/download.failed", "ssh to b failed\n");
    support::write_file(out + "/victim", "not to be touched\n");
    const Snapshot inputs = snapshot(in);

    const std::string run = in + "/run";
    const std::vector<std::vector<std::string>> modes = {
        {"--dir", in}, {"--history", "--dir", in}, {"--mesh", run}};
    const std::vector<std::string> reads = {in + "/clientlogup.txt", in + "/serverlogup.txt",
                                            in + "/clientlogup.trace", in + "/serverlogup.trace"};
    const std::vector<std::string> mesh_reads = {run + "/a__b/clientlogup.txt", run + "/a__b/serverlogup.txt",
                                                 run + "/a__b/download.failed", run + "/a__b/new.csv"};

    const bool can_mknod = mknod((out + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0644), 0);
    for (const std::vector<std::string>& mode : modes) {
        const bool mesh = mode[0] == "--mesh";
        for (const std::string option : {"--csv", "--svg", "--openmetrics"}) {
            if (option == "--openmetrics" && mode[0] == "--history") continue;
            SCOPED_TRACE(mode[0] + " " + option);
            const auto call = [&](const std::string& target) {
                std::vector<std::string> args = mode;
                args.push_back(option);
                args.push_back(target);
                return report(args, work.path);
            };

            // A link where a temporary might go (the name the program used
            // to take, and the usual ones), pointing at a file to keep.
            const std::string target = out + "/report" + option.substr(2);
            for (const std::string& planted : {target + ".tmp", out + "/.report" + option.substr(2) + ".tmp"})
                std::filesystem::create_symlink(out + "/victim", planted);
            support::Finished f = call(target);
            EXPECT_EQ(f.status, 0) << f.err;
            EXPECT_EQ(support::read_file(out + "/victim"), "not to be touched\n");
            EXPECT_FALSE(support::read_file(target).empty());
            // Written again over the first: replaced whole, its mode kept.
            ASSERT_EQ(chmod(target.c_str(), 0640), 0);
            f = call(target);
            EXPECT_EQ(f.status, 0) << f.err;
            struct stat st {};
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            for (const auto& entry : std::filesystem::directory_iterator(out)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.find(".tmp") != std::string::npos && !entry.is_symlink()) << "left behind: " << name;
            }
            std::filesystem::remove(target + ".tmp");
            std::filesystem::remove(out + "/.report" + option.substr(2) + ".tmp");
            std::filesystem::remove(target);

            // A device node: written in place, still the device.
            if (can_mknod) {
                f = call(out + "/null");
                EXPECT_EQ(f.status, 0) << f.err;
                ASSERT_EQ(lstat((out + "/null").c_str(), &st), 0);
                EXPECT_TRUE(S_ISCHR(st.st_mode));
            }

            // A FIFO: its reader gets the output, and it stays a FIFO.
            support::Child reader = support::start({"/usr/bin/timeout", "20", "cat", out + "/fifo"}, work.path);
            f = call(out + "/fifo");
            EXPECT_EQ(f.status, 0) << f.err;
            const support::Finished read = support::finish(std::move(reader), 30);
            EXPECT_FALSE(read.timed_out);
            EXPECT_FALSE(read.out.empty());
            ASSERT_EQ(lstat((out + "/fifo").c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));

            // Each file the call reads, or any place in a pair folder.
            for (const std::string& input : mesh ? mesh_reads : reads) {
                if (!mesh && mode[0] == "--history" && input.find(".trace") != std::string::npos) continue;
                f = call(input);
                EXPECT_EQ(f.status, 2) << input << "\n" << f.err;
                EXPECT_NE(f.err.find(option), std::string::npos) << f.err;
            }
            // And the standard output, when it is a file read.
            f = shell(std::string(PULSEREPORT_PATH) + " " + (mesh ? "--mesh " + run : "--dir " + in) + " >> " +
                      (mesh ? run + "/a__b/serverlogup.txt" : in + "/serverlogup.txt"));
            EXPECT_EQ(f.status, 2) << f.err;
            EXPECT_NE(f.err.find("the standard output is the"), std::string::npos) << f.err;

            const Snapshot after = snapshot(in);
            EXPECT_EQ(after.files, inputs.files);
            EXPECT_EQ(after.kinds, inputs.kinds);
        }
    }
    if (!can_mknod) GTEST_SKIP() << "mknod is not allowed here: the device node case was left out";
}

// A burst of a few milliseconds cannot be timed by a millisecond clock: its
// rate is no measurement, and the report says why, or takes the rate from
// the traces of the same run, which time it in microseconds.
TEST_F(Robust, ARateTooShortToTimeIsNoneWithItsReasonOrTheTracesOne) {
    support::write_file(dir.file("clientlogup.txt"),
                        crlf("Uploading\nClient IP address: 127.0.0.1\nBeginning Time: " + t1 +
                             "\nDelay Times: 1 1 1 1 \nElapsed Time: 4 ms\nDatagrams Sent: 4\nBytes Sent: 40\n"));
    support::write_file(dir.file("serverlogup.txt"), receive_record(t1, "1 1 1 ", 4));
    support::Finished f = report({});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("  rate                - (too short)               80 datagrams/s\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("The sender's record gives no rate: elapsed 4 ms: too short to time to within 10 % with a "
                         "clock of whole milliseconds"),
              std::string::npos)
        << f.out;
    f = report({"--json"});
    json side = json::parse(f.out)["measurements"][0]["sender"];
    EXPECT_TRUE(side["datagrams_per_s"].is_null());
    EXPECT_TRUE(side["bits_per_s"].is_null());
    EXPECT_TRUE(side["rate_source"].is_null());
    EXPECT_EQ(side["rate_reason"], "elapsed 4 ms: too short to time to within 10 % with a clock of whole milliseconds");
    json receiver = json::parse(f.out)["measurements"][0]["receiver"];
    EXPECT_EQ(receiver["rate_source"], "record");
    EXPECT_TRUE(receiver["stream_bits_per_s"].is_null());  // 3 ms from the first arrival to the last
    EXPECT_NE(receiver["stream_rate_reason"].get<std::string>().find("3 ms: too short"), std::string::npos);

    // The traces of the same run: sends 2 ms apart, 8 ms in all.
    support::write_file(dir.file("clientlogup.trace"), trace_text("pulsetap", "send", 4));
    support::write_file(dir.file("serverlogup.trace"), trace_text("pulsehub", "receive", 4));
    f = report({"--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    side = json::parse(f.out)["measurements"][0]["sender"];
    EXPECT_DOUBLE_EQ(side["datagrams_per_s"].get<double>(), 500.0);
    EXPECT_EQ(side["rate_source"], "trace");
    receiver = json::parse(f.out)["measurements"][0]["receiver"];
    EXPECT_DOUBLE_EQ(receiver["stream_datagrams_per_s"].get<double>(), 500.0);
    EXPECT_EQ(receiver["stream_rate_source"], "trace");
    f = report({});
    EXPECT_NE(f.out.find("  rate                500 datagrams/s (trace)"), std::string::npos) << f.out;
}

// The spacing of a burst at pause 0 reads mostly 0 ms: its figures would
// tell the clock's tick, not the stream, so only their count is given,
// with the reason, or the traces' microseconds stand in for them.
TEST_F(Robust, ASpacingFasterThanTheClockTicksIsNoneOrTheTracesOne) {
    support::write_file(dir.file("clientlogup.txt"),
                        crlf("Uploading\nClient IP address: 127.0.0.1\nBeginning Time: " + t1 +
                             "\nDelay Times: 1 0 0 1 \nElapsed Time: 2 ms\nDatagrams Sent: 4\nBytes Sent: 40\n"));
    support::write_file(dir.file("serverlogup.txt"), receive_record(t1, "0 1 0 ", 4));
    support::Finished f = report({});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("    as sent       4        - (faster than the clock ticks)\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("    as received   3        - (faster than the clock ticks)\n"), std::string::npos) << f.out;
    f = report({"--json"});
    const json sender = json::parse(f.out)["measurements"][0]["sender"];
    EXPECT_EQ(sender["spacing_ms"]["count"], 4);
    EXPECT_TRUE(sender["spacing_ms"]["mean"].is_null());
    EXPECT_TRUE(sender["spacing_source"].is_null());
    EXPECT_EQ(sender["spacing_reason"],
              "2 of 4 delays read 0 ms: the datagrams came faster than the clock ticks, so the spacing cannot be told");

    support::write_file(dir.file("clientlogup.trace"), trace_text("pulsetap", "send", 4));
    support::write_file(dir.file("serverlogup.trace"), trace_text("pulsehub", "receive", 4));
    f = report({"--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    const json receiver = json::parse(f.out)["measurements"][0]["receiver"];
    EXPECT_EQ(receiver["spacing_source"], "trace");
    EXPECT_DOUBLE_EQ(receiver["spacing_ms"]["median"].get<double>(), 2.0);
    f = report({});
    EXPECT_NE(f.out.find("    as received   3        2        2        2        2        2        2        0 (trace)\n"),
              std::string::npos)
        << f.out;
}

TEST_F(Robust, PipesAreReadOnceAndGiveTheSameReport) {
    support::write_file(dir.file("clientlogup.txt"),
                        send_record(t1, "9 2 2 2 ", 4) + send_record(t2, "9 2 2 2 2 ", 5));
    support::write_file(dir.file("serverlogup.txt"),
                        receive_record(t1, "2 4 2 ", 4) + receive_record(t2, "2 2 2 ", 4));
    for (const char* options : {"--json", "--json --record 1", "--json --history", "--json --csv rows.csv"}) {
        SCOPED_TRACE(options);
        const support::Finished files =
            shell(std::string(PULSEREPORT_PATH) + " " + options + " clientlogup.txt serverlogup.txt");
        const support::Finished pipes = shell(std::string(PULSEREPORT_PATH) + " " + options +
                                              " <(cat clientlogup.txt) <(cat serverlogup.txt)");
        ASSERT_EQ(files.status, 0) << files.err;
        ASSERT_EQ(pipes.status, 0) << pipes.err;
        json a = json::parse(files.out), b = json::parse(pipes.out);
        // The same figures; only the names differ.
        for (json* j : {&a, &b})
            for (json& m : (j->contains("history") ? (*j)["history"] : (*j)["measurements"])) {
                m.erase("sender");
                m.erase("receiver");
                m.erase("sender_file");
                m.erase("receiver_file");
            }
        EXPECT_EQ(a, b);
    }
}

TEST_F(Robust, AFailedStandardOutputOrAHalfPairIsStatusOne) {
    support::write_file(dir.file("clientlogup.txt"), send_record(t1, "9 2 2 2 ", 4));
    support::write_file(dir.file("serverlogup.txt"), receive_record(t1, "2 2 2 ", 4));
    for (const char* options : {"--list", "", "--json", "--history"}) {
        SCOPED_TRACE(options);
        const support::Finished f = shell(std::string(PULSEREPORT_PATH) + " " + options + " > /dev/full");
        EXPECT_EQ(f.status, 1);
        EXPECT_NE(f.err.find("Could not write the report: No space left on device"), std::string::npos) << f.err;
    }
    // The upload is reported; the download's lone file makes the status 1.
    support::write_file(dir.file("serverlogdown.txt"),
                        crlf("Downloading: \nBeginning Time: " + t1 + "\nDelay Times: 2 \n"));
    const support::Finished f = report({});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.out.find("Upload (pulsetap to pulsehub)"), std::string::npos) << f.out;
    EXPECT_NE(f.err.find("serverlogdown.txt has no partner clientlogdown.txt"), std::string::npos) << f.err;
}

}  // namespace
