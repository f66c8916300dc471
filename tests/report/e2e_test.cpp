// A real measurement on this host, both directions, then pulsereport's JSON
// checked field by field against what the two programs wrote; and runs that
// were interrupted, whose unfinished records must be reported as such.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;

// The last record of a log, read independently of pulsereport: its lines
// (every one must end in CR LF) by their labels, and its delay values.
struct Written {
    std::map<std::string, std::string> fields;
    std::vector<long long> delays;
    bool complete = false;
};

Written last_record(const std::string& path, const std::string& header) {
    const std::string text = support::read_file(path);
    Written w;
    const std::size_t start = text.rfind(header + "\r\n");
    if (start == std::string::npos) {
        ADD_FAILURE() << path << " has no record " << header;
        return w;
    }
    std::size_t at = start;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 2;
        const std::size_t colon = line.find(": ");
        if (line.rfind("Delay", 0) == 0) {
            std::size_t p = colon + 2;
            while (p < line.size()) {
                const std::size_t space = line.find(' ', p);
                w.delays.push_back(std::stoll(line.substr(p, space - p)));
                p = space + 1;
            }
        } else if (colon != std::string::npos) {
            std::string value = line.substr(colon + 2);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            if (value.size() > 3 && value.compare(value.size() - 3, 3, " ms") == 0) value.resize(value.size() - 3);
            w.fields[line.substr(0, colon)] = value;
        }
    }
    w.complete = w.fields.count("Bytes Sent") + w.fields.count("Bytes Received") == 1;
    return w;
}

long long number(const Written& w, const std::string& label) { return std::stoll(w.fields.at(label)); }

// The delay variation the way a reader of the logs would compute it when
// nothing was lost: arrival spacing k against send spacing k+1.
void check_variation(const json& v, const Written& sent, const Written& received) {
    ASSERT_EQ(sent.delays.size(), received.delays.size() + 1);
    EXPECT_EQ(v["alignment"], "exact");
    double jitter = 0, sum_abs = 0;
    long long low = LLONG_MAX, high = LLONG_MIN;
    for (std::size_t k = 0; k < received.delays.size(); ++k) {
        const long long d = received.delays[k] - sent.delays[k + 1];
        jitter += (std::fabs(static_cast<double>(d)) - jitter) / 16;
        sum_abs += std::fabs(static_cast<double>(d));
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_EQ(v["d_ms"]["count"], received.delays.size());
    if (received.delays.empty()) return;
    EXPECT_NEAR(v["jitter_rfc3550_ms"].get<double>(), jitter, 1e-9);
    EXPECT_NEAR(v["mean_abs_d_ms"].get<double>(), sum_abs / static_cast<double>(received.delays.size()), 1e-9);
    EXPECT_EQ(v["d_ms"]["min"].get<double>(), static_cast<double>(low));
    EXPECT_EQ(v["d_ms"]["max"].get<double>(), static_cast<double>(high));
}

void check_side(const json& side, const Written& w, bool sender) {
    const std::string count_label = sender ? "Datagrams Sent" : "Datagrams received";
    const std::string bytes_label = sender ? "Bytes Sent" : "Bytes Received";
    EXPECT_EQ(side["complete"], true);
    EXPECT_EQ(side["begin_time"], w.fields.at("Beginning Time"));
    if (w.fields.count("Client IP address")) {
        EXPECT_EQ(side["client_address"], w.fields.at("Client IP address"));
    } else {
        EXPECT_TRUE(side["client_address"].is_null());
    }
    EXPECT_EQ(side["datagrams"].get<long long>(), number(w, count_label));
    EXPECT_EQ(side["bytes"].get<long long>(), number(w, bytes_label));
    EXPECT_EQ(side["elapsed_ms"].get<long long>(), number(w, "Elapsed Time"));
    EXPECT_DOUBLE_EQ(side["payload_size"].get<double>(),
                     static_cast<double>(number(w, bytes_label)) / static_cast<double>(number(w, count_label)));
    const long long elapsed = number(w, "Elapsed Time");
    if (elapsed > 0) {
        EXPECT_NEAR(side["datagrams_per_s"].get<double>(),
                    static_cast<double>(number(w, count_label)) * 1000.0 / static_cast<double>(elapsed), 1e-6);
    }
    EXPECT_EQ(side["delay_count"].get<std::size_t>(), w.delays.size());
    const json& spacing = side["spacing_ms"];
    EXPECT_EQ(spacing["count"].get<std::size_t>(), w.delays.size());
    if (!w.delays.empty()) {
        EXPECT_EQ(spacing["min"].get<double>(), static_cast<double>(*std::min_element(w.delays.begin(), w.delays.end())));
        EXPECT_EQ(spacing["max"].get<double>(), static_cast<double>(*std::max_element(w.delays.begin(), w.delays.end())));
    }
}

struct Measure : testing_support::LoopbackTest {
    const std::string address_text = testing_support::host_address_text();

    support::Child start(const std::vector<std::string>& args) { return support::start(args, dir.path); }

    // One whole measurement; a fatal failure when a program failed or did
    // not finish in time.
    void measure(bool download, int count, int pause, const std::string& message) {
        const std::uint16_t port = testing_support::free_port();
        const std::string p = std::to_string(port);
        const support::Child hub =
            download ? start({PULSEHUB_PATH, p, std::to_string(count), std::to_string(pause), message})
                     : start({PULSEHUB_PATH, p});
        if (!testing_support::wait_for_bound_port(port, 10000)) {
            const support::Finished h = support::finish(hub, 0);
            FAIL() << "pulsehub did not bind " << p << ": " << h.out;
        }
        const support::Finished tap =
            download ? support::run({PULSETAP_PATH, p, address_text}, dir.path, 60)
                     : support::run({PULSETAP_PATH, p, address_text, std::to_string(count),
                                     std::to_string(pause), message},
                                    dir.path, 60);
        const support::Finished h = support::finish(hub, 30);
        ASSERT_FALSE(tap.timed_out || h.timed_out) << "a program did not finish";
        ASSERT_EQ(tap.status, 0) << tap.out;
        ASSERT_EQ(h.status, 0) << h.out;
    }

    json report_json(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {PULSEREPORT_PATH, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const support::Finished f = support::run(args, dir.path, 60);
        EXPECT_EQ(f.status, 0) << f.err;
        return json::parse(f.out, nullptr, false);
    }
};

TEST_F(Measure, RealMeasurementReportedFieldByField) {
    ASSERT_NO_FATAL_FAILURE(measure(true, 40, 2, "download payload"));
    ASSERT_NO_FATAL_FAILURE(measure(false, 30, 3, "up"));

    const json j = report_json();
    ASSERT_EQ(j["measurements"].size(), 2u);
    const struct {
        const char* direction;
        const char* send_file;
        const char* send_header;
        const char* receive_file;
        const char* receive_header;
    } sides[] = {
        {"download", "serverlogdown.txt", "Downloading: ", "clientlogdown.txt", "Downloading"},
        {"upload", "clientlogup.txt", "Uploading", "serverlogup.txt", "Uploading:"},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].direction);
        const json& m = j["measurements"][i];
        const Written sent = last_record(dir.file(sides[i].send_file), sides[i].send_header);
        const Written received = last_record(dir.file(sides[i].receive_file), sides[i].receive_header);
        ASSERT_TRUE(sent.complete && received.complete);
        EXPECT_EQ(m["direction"], sides[i].direction);
        EXPECT_EQ(m["sender"]["file"], sides[i].send_file);
        EXPECT_EQ(m["receiver"]["file"], sides[i].receive_file);
        EXPECT_EQ(m["client_address"], address_text);
        check_side(m["sender"], sent, true);
        check_side(m["receiver"], received, false);

        const long long s = number(sent, "Datagrams Sent"), r = number(received, "Datagrams received");
        EXPECT_EQ(s, i == 0 ? 40 : 30);
        EXPECT_EQ(m["loss"]["known"], true);
        if (r <= s) {
            EXPECT_EQ(m["loss"]["lost"].get<long long>(), s - r);
            EXPECT_DOUBLE_EQ(m["loss"]["lost_percent"].get<double>(), 100.0 * static_cast<double>(s - r) / static_cast<double>(s));
        }
        // Loopback loses nothing unless the machine is starved; only then
        // is the alignment unknown.
        if (r == s) check_variation(m["delay_variation"], sent, received);
    }
}

// Waits, at most 20 s, until the receive queue of the UDP socket bound to
// `port` (its size in bytes as /proc/net/udp shows it) satisfies `wanted`;
// `bytes` is left at the last size read. False when it never did.
template <typename Wanted>
bool wait_for_queue(std::uint16_t port, Wanted wanted, long& bytes) {
    const double deadline = support::now_seconds() + 20;
    do {
        const long now = testing_support::receive_queue_bytes(port);
        if (now >= 0 && wanted(now)) {
            bytes = now;
            return true;
        }
        usleep(2000);
    } while (support::now_seconds() < deadline);
    return false;
}

TEST_F(Measure, InterruptedRunsAreReportedAsUnfinished) {
    ASSERT_NO_FATAL_FAILURE(measure(false, 5, 1, "first"));

    // An upload that the user stops half-way, then the server stopped too.
    const std::uint16_t port = testing_support::free_port();
    const std::string p = std::to_string(port);
    const support::Child hub = start({PULSEHUB_PATH, p});
    ASSERT_TRUE(testing_support::wait_for_bound_port(port, 10000));
    // The server is held still while the client sends, so that its queue
    // shows what has arrived: once it has grown twice, at least two payloads
    // wait there, enough for a delay on each side however slow the machine.
    testing_support::signal_process(hub.process, SIGSTOP);
    const support::Child tap = start({PULSETAP_PATH, p, address_text, "100000", "2", "stop me"});
    long seen = 0;
    for (int growths = 0; growths < 2;) {
        ASSERT_TRUE(wait_for_queue(port, [&](long bytes) { return bytes > seen; }, seen));
        ++growths;
    }
    testing_support::signal_process(tap.process, SIGINT);
    const support::Finished t = support::finish(tap, 20);
    // Everything sent is then read before the server is stopped.
    testing_support::signal_process(hub.process, SIGCONT);
    ASSERT_TRUE(wait_for_queue(port, [](long bytes) { return bytes == 0; }, seen));
    testing_support::signal_process(hub.process, SIGTERM);
    const support::Finished h = support::finish(hub, 20);
    ASSERT_FALSE(t.timed_out || h.timed_out);
    EXPECT_EQ(t.status, 128 + SIGINT);
    EXPECT_EQ(h.status, 128 + SIGTERM);

    const json j = report_json();
    ASSERT_EQ(j["measurements"].size(), 1u);
    const json& m = j["measurements"][0];
    const std::string sent_log = support::read_file(dir.file("clientlogup.txt"));
    const std::size_t delays_at = sent_log.rfind("Delay Times: ");
    ASSERT_NE(delays_at, std::string::npos);
    std::size_t written = 0;
    for (std::size_t i = delays_at + 13; i < sent_log.size(); ++i) written += sent_log[i] == ' ';
    EXPECT_GT(written, 0u);
    EXPECT_EQ(m["sender"]["record"], 2);
    EXPECT_EQ(m["sender"]["complete"], false);
    EXPECT_EQ(m["sender"]["delay_count"].get<std::size_t>(), written);
    EXPECT_TRUE(m["sender"]["datagrams"].is_null());
    EXPECT_EQ(m["receiver"]["record"], 2);
    EXPECT_EQ(m["receiver"]["complete"], false);
    EXPECT_GT(m["receiver"]["delay_count"].get<std::size_t>(), 0u);
    EXPECT_EQ(m["loss"]["known"], false);
    EXPECT_EQ(m["delay_variation"]["alignment"], "inferred");

    // The complete first run is still there to be chosen.
    const json first = report_json({"--record", "1"});
    ASSERT_EQ(first["measurements"].size(), 1u);
    EXPECT_EQ(first["measurements"][0]["sender"]["complete"], true);
    EXPECT_EQ(first["measurements"][0]["sender"]["datagrams"], 5);
}

}  // namespace
