// The notes as a program reads them: each judgement's code and values in
// the JSON, beside the very sentence the text prints.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;
using support::crlf;

const std::string t0 = "Sun Dec 13 15:40:53 2026";

std::string sender(const std::string& mode, const std::string& delays, const std::string& summary,
                   const std::string& time = t0) {
    return crlf(mode + "\nClient IP address: 127.0.0.1\nBeginning Time: " + time + "\nDelay Times: " + delays +
                "\n" + summary);
}

std::string receiver(const std::string& mode, const std::string& delays, const std::string& summary,
                     const std::string& time = t0) {
    return crlf(mode + "\nBeginning Time: " + time + "\nDelay times: " + delays + "\n" + summary);
}

std::string summary(const char* verb, int ms, int datagrams, int bytes) {
    return "Elapsed Time: " + std::to_string(ms) + " ms\nDatagrams " + verb + ": " + std::to_string(datagrams) +
           "\nBytes " + (std::string(verb) == "Sent" ? "Sent" : "Received") + ": " + std::to_string(bytes) + "\n";
}

// The "notes:" lines of a text report, without their "    - ".
std::vector<std::string> text_notes(const std::string& out) {
    std::vector<std::string> lines;
    const std::size_t at = out.find("\n  notes:\n");
    if (at == std::string::npos) return lines;
    std::size_t from = at + 10;
    while (out.compare(from, 6, "    - ") == 0) {
        const std::size_t end = out.find('\n', from);
        lines.push_back(out.substr(from + 6, end - from - 6));
        from = end + 1;
    }
    return lines;
}

struct Notes : ::testing::Test {
    support::TempDir dir;

    support::Finished report(const std::vector<std::string>& args) {
        std::vector<std::string> all = {PULSEREPORT_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return support::run(all, dir.path);
    }
};

// Each case is one pair of upload records; its codes in the text's order
// (the records' judgements, then the alignment's, then the rates'), and
// the values of the one named (a margin aside, which is a float).
TEST_F(Notes, EachJudgementHasItsCodeValuesAndTheTextsSentence) {
    const std::string up = "Uploading", up_hub = "Uploading:";
    const struct {
        const char* name;
        std::string send, receive;
        std::vector<std::string> codes;
        std::string code_of_values;
        json values;
    } cases[] = {
        {"whole, the hub waited",
         sender(up, "20 20 20 20 ", summary("Sent", 80, 4, 40)),
         receiver(up_hub, "20 20 20 ", summary("received", 90, 4, 40)),
         {"receiver_wait_included"}, "receiver_wait_included", json::object()},
        {"more received",
         sender(up, "3 3 3 ", summary("Sent", 9, 3, 18)),
         receiver(up_hub, "3 1 2 3 ", summary("received", 30, 5, 38)),
         {"more_received", "more_arrivals_than_sends", "receiver_wait_included", "rates_too_short"},
         "more_received", {{"extra", 2}}},
        {"a third lost",
         sender(up, "20 20 20 20 20 ", summary("Sent", 100, 5, 50)),
         receiver(up_hub, "20 40 20 ", summary("received", 100, 4, 40)),
         {"receiver_wait_included", "alignment_inferred"},
         "alignment_inferred", {{"loss_runs", 1}, {"uncertain_loss_runs", 0}, {"maybe_unfinished", false}}},
        {"one arrival",
         sender(up, "20 20 20 ", summary("Sent", 60, 3, 18)),
         receiver(up_hub, "", summary("received", 30, 1, 6)),
         {"too_few_arrivals", "receiver_wait_included"}, "too_few_arrivals", json::object()},
        {"unfinished receiver begun an hour later",
         sender(up, "20 20 20 20 ", summary("Sent", 80, 4, 32)),
         crlf("Uploading:\nBeginning Time: Sun Dec 13 16:40:53 2026\nDelay times: 20 20 "),
         {"record_unfinished", "loss_unknown", "begun_apart", "alignment_inferred"},
         "begun_apart", {{"seconds", 3600}}},
        {"a short burst",
         sender(up, "1 1 1 1 ", summary("Sent", 4, 4, 40)),
         receiver(up_hub, "1 1 1 ", summary("received", 50, 4, 40)),
         {"receiver_wait_included", "rates_too_short"},
         "rates_too_short", {{"party", "sender"},
                             {"reason", "elapsed 4 ms: too short to time to within 10 % with a clock of whole "
                                        "milliseconds"},
                             {"traced", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(dir.file("clientlogup.txt"), c.send);
        support::write_file(dir.file("serverlogup.txt"), c.receive);
        const support::Finished text = report({});
        ASSERT_EQ(text.status, 0) << text.err;
        const support::Finished f = report({"--json"});
        ASSERT_EQ(f.status, 0) << f.err;
        const json m = json::parse(f.out)["measurements"][0];
        const json& coded = m["coded_notes"];
        std::vector<std::string> codes, texts;
        for (const json& note : coded) {
            codes.push_back(note["code"]);
            texts.push_back(note["text"]);
            if (note["code"] != c.code_of_values) continue;
            for (const auto& [key, value] : c.values.items()) EXPECT_EQ(note["values"][key], value) << key;
            EXPECT_EQ(note["values"].size(), c.values.size() + (c.code_of_values == "alignment_inferred" ? 1 : 0));
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(texts, text_notes(text.out)) << text.out;
        // The older list keeps the sentences of all but the rate notes.
        std::vector<std::string> older;
        for (const json& note : coded)
            if (note["code"] != "rates_too_short" && note["code"] != "rates_from_trace") older.push_back(note["text"]);
        EXPECT_EQ(m["notes"], json(older));
    }
}

// A trace of another run, and one whose clock stepped back: both are about
// the trace, and name it.
TEST_F(Notes, TracesThatDisagreeWithTheirLogsAreNamed) {
    support::write_file(dir.file("clientlogup.txt"), sender("Uploading", "1 1 1 1 ", summary("Sent", 4, 4, 40)));
    support::write_file(dir.file("serverlogup.txt"),
                        receiver("Uploading:", "1 1 1 ", summary("received", 50, 4, 40)));
    const auto trace = [](const char* program, const char* side, const std::vector<long long>& times) {
        std::string text = std::string("pulsetrace 1 program=") + program + " mode=upload side=" + side +
                           " clock=CLOCK_MONOTONIC arrival=user local=127.0.0.1:0 begin=2026-12-13T20:37:16Z "
                           "begin_clock_ns=1000000 realtime_minus_clock_ns=0\n";
        const bool sends = std::string(side) == "send";
        for (std::size_t i = 0; i < times.size(); ++i)
            text += std::string(sends ? "s" : "r") + " P " + std::to_string(i + 1) + " 10 " +
                    std::to_string(times[i]) + (sends ? "" : " - 127.0.0.1:40000") + "\n";
        return text + "end realtime_minus_clock_ns=0\n";
    };
    support::write_file(dir.file("clientlogup.trace"), trace("pulsetap", "send", {3000000, 5000000, 7000000, 9000000}));
    support::write_file(dir.file("serverlogup.trace"), trace("pulsehub", "receive", {3000000, 2000000, 7000000}));
    const support::Finished f = report({"--json"});
    ASSERT_EQ(f.status, 0) << f.err;
    // The notes are the traces' measurement's, not the logs'.
    const json all = json::parse(f.out)["traces"];
    ASSERT_EQ(all.size(), 1u);
    const json m = all[0];
    std::map<std::string, json> by_code;
    for (const json& note : m["coded_notes"]) by_code[note["code"]] = note["values"];
    ASSERT_TRUE(by_code.count("trace_clock_set_back")) << m["coded_notes"];
    EXPECT_EQ(by_code["trace_clock_set_back"], json({{"trace", "serverlogup.trace"}, {"times", 1}}));
    ASSERT_TRUE(by_code.count("trace_of_another_run")) << m["coded_notes"];
    EXPECT_EQ(by_code["trace_of_another_run"],
              json({{"party", "receiver"}, {"trace_datagrams", 3}, {"record_datagrams", 4}}));
}


// A lone loss between two pauses: every other place costs a pause's worth
// of delay. At 6 ms the next best alignment is still among the states the
// aligner keeps and its margin is exact; at 40 ms that alignment was
// dropped on the way, and the margin is given as what is known of it, a
// lower bound, in the text and in the JSON, and only there.
TEST_F(Notes, AMarginBeyondWhatTheAlignerKeepsIsALowerBound) {
    const struct {
        const char* pause;
        const char* text;  // how the margin reads
        json confidence;
    } cases[] = {
        {"6", "the least margin to the next best alignment is 13.6 ms.",
         {{"loss_runs", 1}, {"uncertain_loss_runs", 0}, {"least_margin_ms", 13.6}}},
        {"40", "the least margin to the next best alignment is more than 16 ms.",
         {{"loss_runs", 1}, {"uncertain_loss_runs", 0}, {"least_margin_ms", 16.0},
          {"least_margin_is_lower_bound", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pause);
        const std::string p = c.pause, twos = "2 2 2 2 2 2 2 2 2 2 2 2 2 2 ";
        const int pause = std::stoi(p);
        // 30 sends 2 ms apart but for the two pauses before sends 15 and
        // 16; send 15 is lost, the rest arrive 10 ms after they left.
        support::write_file(dir.file("clientlogup.txt"),
                            sender("Uploading", "5 2 2 2 2 2 2 2 2 2 2 2 2 2 " + p + " " + p + " " + twos,
                                   summary("Sent", 54 + 2 * pause, 30, 300)));
        support::write_file(dir.file("serverlogup.txt"),
                            receiver("Uploading:", "2 2 2 2 2 2 2 2 2 2 2 2 2 " + std::to_string(2 * pause) + " " +
                                                       twos,
                                     summary("received", 46 + 2 * pause, 29, 290)));
        const support::Finished text = report({});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
        const support::Finished f = report({"--json"});
        ASSERT_EQ(f.status, 0) << f.err;
        const json m = json::parse(f.out)["measurements"][0];
        const json& got = m["delay_variation"]["alignment_confidence"];
        ASSERT_EQ(got.size(), c.confidence.size()) << got;
        for (const auto& [key, value] : c.confidence.items()) {
            if (key == "least_margin_ms") EXPECT_NEAR(got[key].get<double>(), value.get<double>(), 0.005);
            else EXPECT_EQ(got[key], value) << key;
        }
        EXPECT_EQ(m["loss"]["runs"], json::array({json::array({15, 15})})) << m["loss"];
    }
}

}  // namespace
