// Loss whose truth is known: a measurement on this host through a relay
// that drops chosen payload datagrams and says which, then pulsereport's
// inferred loss checked against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;

struct Relayed : testing_support::LoopbackTest {
    const std::string address = testing_support::host_address_text();

    // One measurement through the relay; the numbers of the payload
    // datagrams it dropped, or a fatal failure.
    void measure(bool download, int count, int pause, const std::string& drops, std::vector<std::uint64_t>& dropped) {
        const std::string hub_port = std::to_string(testing_support::free_port());
        const support::Child hub =
            download ? support::start({PULSEHUB_PATH, hub_port, std::to_string(count), std::to_string(pause), "relayed"}, dir.path)
                     : support::start({PULSEHUB_PATH, hub_port}, dir.path);
        ASSERT_TRUE(testing_support::wait_for_bound_port(static_cast<std::uint16_t>(std::stoi(hub_port)), 10000));
        const std::string relay_port = std::to_string(testing_support::free_port());
        support::Child relay = support::start({RELAY_PATH, relay_port, hub_port, drops}, dir.path);
        ASSERT_TRUE(testing_support::wait_for_output(relay.process, "ready\n", 10000)) << relay.process.err;
        const support::Finished tap =
            download ? support::run({PULSETAP_PATH, relay_port, address}, dir.path, 60)
                     : support::run({PULSETAP_PATH, relay_port, address, std::to_string(count),
                                     std::to_string(pause), "relayed"},
                                    dir.path, 60);
        const support::Finished h = support::finish(hub, 30);
        const support::Finished r = support::finish(relay, 30);
        ASSERT_FALSE(tap.timed_out || h.timed_out || r.timed_out) << "a program did not finish";
        ASSERT_EQ(tap.status, 0) << tap.out;
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream said(r.out.substr(r.out.find("dropped ")));
        std::string word;
        std::size_t n = 0;
        said >> word >> n;
        dropped.resize(n);
        for (std::uint64_t& d : dropped) said >> d;
        ASSERT_TRUE(said) << r.out;
    }

    json report(bool download) {
        const support::Finished f =
            support::run({PULSEREPORT_PATH, "--json", download ? "serverlogdown.txt" : "clientlogup.txt",
                          download ? "clientlogdown.txt" : "serverlogup.txt"},
                         dir.path, 60);
        EXPECT_EQ(f.status, 0) << f.err;
        return json::parse(f.out)["measurements"][0];
    }
};

// The runs of the report, one number per lost datagram.
std::vector<std::uint64_t> placed(const json& m) {
    std::vector<std::uint64_t> out;
    for (const json& run : m["loss"]["runs"])
        for (std::uint64_t j = run[0]; j <= run[1].get<std::uint64_t>(); ++j) out.push_back(j);
    return out;
}

TEST_F(Relayed, LossIsCountedExactlyAndPlacedWhereItHappened) {
    const struct {
        const char* drops;
        bool download;
        bool placed;  // single losses and bursts of a constant stream: each within one place
    } cases[] = {
        {"7,150,400,502,599", true, true},
        {"100-104,300-349,500-501", true, true},
        {"60,61,62,300-319,477", false, true},
        {"every:10", true, false},
        {"random:0.01:3", true, false},
        {"random:0.1:5", false, false},
    };
    // 5 ms apart: a stall of a millisecond or two of any of the three
    // programs on a busy machine stays well below the spacing that tells
    // one place from the next.
    const int count = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drops);
        std::vector<std::uint64_t> dropped;
        measure(c.download, count, 5, c.drops, dropped);
        if (HasFatalFailure()) return;
        const json m = report(c.download);
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m["loss"]["lost"], dropped.size());
        const json& v = m["delay_variation"];
        ASSERT_TRUE(v["alignment"] == "inferred" || v["alignment"] == "none") << v.dump();
        if (v["alignment"] == "none") {
            // Then no figure at all, and nothing said of the places.
            EXPECT_TRUE(v["pdv_ms"]["p95_minus_p50"].is_null());
            EXPECT_TRUE(m["loss"]["runs"].is_null());
            std::cout << c.drops << ": the times did not place the losses: " << v["alignment_confidence"].dump()
                      << "\n";
            continue;
        }
        const std::vector<std::uint64_t> where = placed(m);
        ASSERT_EQ(where.size(), dropped.size()) << m["loss"].dump();
        // A lost datagram is located when the report places a loss at it or
        // next to it.
        const std::set<std::uint64_t> placed_at(where.begin(), where.end());
        std::size_t exact = 0, near = 0;
        for (const std::uint64_t d : dropped) {
            exact += placed_at.count(d);
            near += placed_at.count(d) + placed_at.count(d - 1) + placed_at.count(d + 1) > 0;
        }
        std::cout << c.drops << ": " << dropped.size() << " dropped, " << exact << " placed exactly, " << near
                  << " within one; " << v["alignment_confidence"].dump() << "; PDV p95 - p50 "
                  << v["pdv_ms"]["p95_minus_p50"] << " ms\n";
        // Where the places are asserted exactly is the aligner's own tests,
        // on synthetic streams: here three programs share a busy machine,
        // and a stall of one of them shifts the one-way delay by about a
        // spacing for a while, which the times cannot tell from a loss
        // placed one off. Most losses are still placed within one.
        EXPECT_GE(near * 10, dropped.size() * (c.placed ? 8 : 7)) << m["loss"]["runs"].dump();
    }
}

}  // namespace
