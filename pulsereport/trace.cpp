// Reading traces and the figures in microseconds they allow.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

bool fail(TraceRead& trace, std::uint64_t line, const std::string& what) {
    trace.error = trace.path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what;
    return false;
}

// Splits `text` at single spaces into at most `max` fields; returns their
// count (max + 1 when there are more).
std::size_t split(std::string_view text, std::string_view* fields, std::size_t max) {
    std::size_t n = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (n == max) return max + 1;
        fields[n++] = text.substr(0, space);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return n;
}

// A whole number of at most 19 digits (an optional leading '-' when
// `negative` is allowed).
bool number(std::string_view text, std::int64_t& value, bool negative = false) {
    bool minus = false;
    if (negative && !text.empty() && text[0] == '-') {
        minus = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 19) return false;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = minus ? -v : v;
    return true;
}

std::string header_value(std::string_view header, const char* key) {
    const std::string needle = std::string(" ") + key + "=";
    const std::size_t at = header.find(needle);
    if (at == std::string_view::npos) return "";
    const std::size_t begin = at + needle.size();
    const std::size_t end = header.find(' ', begin);
    return std::string(header.substr(begin, end == std::string_view::npos ? end : end - begin));
}

double percentile_sorted(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const double rank = p / 100 * static_cast<double>(v.size() - 1);
    const std::size_t low = static_cast<std::size_t>(rank);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (rank - static_cast<double>(low));
}

MicroSummary summarize_us(std::vector<double> v) {
    MicroSummary s;
    s.count = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (const double x : v) sum += x;
    s.mean = sum / static_cast<double>(v.size());
    double squares = 0;
    for (const double x : v) squares += (x - s.mean) * (x - s.mean);
    s.stddev = std::sqrt(squares / static_cast<double>(v.size()));
    s.min = v.front();
    s.max = v.back();
    s.median = percentile_sorted(v, 50);
    s.p95 = percentile_sorted(v, 95);
    s.p99 = percentile_sorted(v, 99);
    return s;
}

std::vector<double> spacings_us(const std::vector<std::int64_t>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string summary_line(const char* label, const MicroSummary& s) {
    if (s.count == 0) return std::string("  ") + label + ": none\n";
    return std::string("  ") + label + ": median " + fixed(s.median, 1) + ", p95 " + fixed(s.p95, 1) +
           ", p99 " + fixed(s.p99, 1) + ", min " + fixed(s.min, 1) + ", max " + fixed(s.max, 1) +
           ", mean " + fixed(s.mean, 1) + ", sd " + fixed(s.stddev, 1) + " (" +
           std::to_string(s.count) + ")\n";
}

json summary_json(const MicroSummary& s) {
    json j;
    j["count"] = s.count;
    if (s.count == 0) return j;
    j["min"] = s.min;
    j["median"] = s.median;
    j["p95"] = s.p95;
    j["p99"] = s.p99;
    j["max"] = s.max;
    j["mean"] = s.mean;
    j["stddev"] = s.stddev;
    return j;
}

const char* alignment_name(TraceAlignment a) {
    switch (a) {
    case TraceAlignment::exact: return "exact";
    case TraceAlignment::inferred: return "inferred";
    default: return "none";
    }
}

}  // namespace

bool read_trace_stream(std::FILE* file, const std::string& name, TraceRead& trace) {
    trace = TraceRead{};
    trace.path = name;
    char buffer[512];
    std::uint64_t line = 0;
    bool had_header = false;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        ++line;
        std::string_view text(buffer);
        if (text.empty() || text.back() != '\n') {
            // A run that was killed leaves its last line cut off: what came
            // before it stands.
            if (std::feof(file) && had_header) break;
            return fail(trace, line, "the line is too long for a trace");
        }
        text.remove_suffix(1);
        if (!had_header) {
            if (text.substr(0, 13) != "pulsetrace 1 ")
                return fail(trace, line, "not a trace (it does not begin with \"pulsetrace 1\")");
            trace.program = header_value(text, "program");
            trace.mode = header_value(text, "mode");
            trace.side = header_value(text, "side");
            trace.clock = header_value(text, "clock");
            trace.arrival = header_value(text, "arrival");
            trace.local = header_value(text, "local");
            trace.begin = header_value(text, "begin");
            if ((trace.mode != "download" && trace.mode != "upload") ||
                (trace.side != "send" && trace.side != "receive") ||
                !number(header_value(text, "realtime_minus_clock_ns"), trace.offset_ns, true))
                return fail(trace, line, "the header lacks mode, side or realtime_minus_clock_ns");
            trace.sender = trace.side == "send";
            had_header = true;
            continue;
        }
        if (trace.ended) return fail(trace, line, "a line after the end line");
        if (text.substr(0, 4) == "end ") {
            if (!number(header_value(text, "realtime_minus_clock_ns"), trace.end_offset_ns, true))
                return fail(trace, line, "an end line without realtime_minus_clock_ns");
            trace.ended = true;
            continue;
        }
        std::string_view f[8];
        const std::size_t n = split(text, f, 7);
        const bool sent = n == 5 && f[0] == "s";
        const bool got = n == 7 && f[0] == "r";
        std::int64_t number_value, length, at, arrival = -1;
        if ((!sent && !got) || f[1].size() != 1 || !number(f[2], number_value) ||
            !number(f[3], length) || !number(f[4], at) ||
            (got && f[5] != "-" && !number(f[5], arrival)))
            return fail(trace, line, "expected \"s KIND NUMBER LENGTH TIME\" or "
                                     "\"r KIND NUMBER LENGTH TIME ARRIVAL ADDRESS:PORT\"");
        if (f[1][0] != 'P') continue;
        // Only what the run counted: the sending side's sends, the receiving
        // side's arrivals.
        if (sent != trace.sender) continue;
        if (static_cast<std::uint64_t>(number_value) != trace.times.size() + 1)
            return fail(trace, line, "payload " + std::string(f[2]) + " out of order (expected " +
                                         std::to_string(trace.times.size() + 1) + ")");
        trace.payload_bytes += static_cast<std::uint64_t>(length);
        if (sent) {
            trace.times.push_back(at + trace.offset_ns);
        } else if (arrival >= 0) {
            ++trace.kernel_stamps;
            trace.times.push_back(arrival);
            trace.user_lag.push_back(at + trace.offset_ns - arrival);
        } else {
            trace.times.push_back(at + trace.offset_ns);
        }
    }
    if (std::ferror(file)) return fail(trace, 0, std::string("cannot be read: ") + std::strerror(errno));
    if (!had_header) return fail(trace, 0, "empty: not a trace");
    return true;
}

bool read_trace(const std::string& path, TraceRead& trace) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        trace = TraceRead{};
        trace.path = path;
        return fail(trace, 0, std::string("cannot be opened: ") + std::strerror(errno));
    }
    const bool ok = read_trace_stream(file, path, trace);
    std::fclose(file);
    return ok;
}

std::vector<std::uint64_t> pair_arrivals(const std::vector<std::int64_t>& sends,
                                         const std::vector<std::int64_t>& arrivals) {
    std::vector<std::uint64_t> out;
    const std::size_t s = sends.size(), r = arrivals.size();
    if (r == 0 || s == 0) return out;
    out.reserve(r);
    std::size_t next = 0;  // the first send still free
    std::int64_t previous_delay = 0;
    std::size_t previous_send = 0;
    double trend = 0;  // smoothed change of the delay from one send to the next, ns
    for (std::size_t j = 0; j < r; ++j) {
        // The last send this arrival may be while every later arrival still
        // has a send of its own; past the sends, extras pair with the last.
        const std::size_t last = s >= r - j ? s - (r - j) : s - 1;
        std::size_t k = std::min(next, s - 1);
        if (j > 0 && next <= last) {
            // The delay this arrival would have as send i, against the delay
            // the arrivals before it predict for send i. Sends come in time
            // order, so the difference falls with i (as long as the delay
            // grows more slowly than the sends are spaced): the scan stops
            // once it has passed zero and grows again.
            std::int64_t best = INT64_MAX;
            for (std::size_t i = next; i <= last; ++i) {
                const double predicted =
                    static_cast<double>(previous_delay) + trend * static_cast<double>(i - previous_send);
                const double error = static_cast<double>(arrivals[j] - sends[i]) - predicted;
                const std::int64_t distance = static_cast<std::int64_t>(std::fabs(error));
                if (distance < best) {
                    best = distance;
                    k = i;
                } else if (error < 0) {
                    break;
                }
            }
        }
        const std::int64_t delay = arrivals[j] - sends[k];
        if (j > 0 && k > previous_send)
            trend += (static_cast<double>(delay - previous_delay) /
                          static_cast<double>(k - previous_send) - trend) / 4;
        out.push_back(k);
        previous_delay = delay;
        previous_send = k;
        next = std::min(k + 1, s);
    }
    return out;
}

bool measure_traces(const TraceRead& sender, const TraceRead& receiver, TraceMeasurement& m,
                    std::string& error) {
    if (!sender.sender || receiver.sender) {
        error = sender.path + " is the " + sender.side + " side and " + receiver.path + " the " +
                receiver.side + " side: give the sending side's trace as --trace-sender and the "
                                "receiving side's as --trace-receiver";
        return false;
    }
    if (sender.mode != receiver.mode) {
        error = sender.path + " traced a " + sender.mode + " and " + receiver.path + " a " +
                receiver.mode + ": the two traces are not of one measurement";
        return false;
    }
    m = TraceMeasurement{};
    m.direction = sender.mode;
    m.sender_path = sender.path;
    m.receiver_path = receiver.path;
    m.sender_begin = sender.begin;
    m.receiver_begin = receiver.begin;
    m.arrival_source = receiver.kernel_stamps == receiver.times.size() ? "kernel" : "user";
    m.sent = sender.times.size();
    m.received = receiver.times.size();
    m.sent_bytes = sender.payload_bytes;
    m.received_bytes = receiver.payload_bytes;
    if (m.received <= m.sent) m.lost = m.sent - m.received;
    else m.extra = m.received - m.sent;
    if (m.sent > 0) m.loss_percent = 100.0 * static_cast<double>(m.lost) / static_cast<double>(m.sent);
    if (m.sent > 1 && sender.times.back() > sender.times.front()) {
        m.has_send_rate = true;
        m.send_datagrams_per_s = static_cast<double>(m.sent - 1) * 1e9 /
                                 static_cast<double>(sender.times.back() - sender.times.front());
    }
    if (m.received > 1 && receiver.times.back() > receiver.times.front()) {
        m.has_receive_rate = true;
        m.receive_datagrams_per_s = static_cast<double>(m.received - 1) * 1e9 /
                                    static_cast<double>(receiver.times.back() - receiver.times.front());
    }
    m.send_spacing = summarize_us(spacings_us(sender.times));
    m.arrival_spacing = summarize_us(spacings_us(receiver.times));
    std::vector<double> lags;
    for (const std::int64_t lag : receiver.user_lag) lags.push_back(static_cast<double>(lag) / 1000.0);
    m.wake = summarize_us(lags);
    m.clock_stepped = (sender.ended && std::llabs(sender.end_offset_ns - sender.offset_ns) > 1000000) ||
                      (receiver.ended && std::llabs(receiver.end_offset_ns - receiver.offset_ns) > 1000000);

    if (m.received == 0 || m.sent == 0) {
        m.alignment = TraceAlignment::none;
    } else {
        m.alignment = m.received == m.sent ? TraceAlignment::exact : TraceAlignment::inferred;
        std::vector<std::uint64_t> index;
        if (m.alignment == TraceAlignment::exact) {
            for (std::uint64_t k = 0; k < m.sent; ++k) index.push_back(k);
        } else {
            index = pair_arrivals(sender.times, receiver.times);
        }
        std::vector<double> delays, d;
        std::int64_t lowest = INT64_MAX;
        for (std::size_t j = 0; j < index.size(); ++j) {
            // Extras past the sends pair with nothing.
            if (j > 0 && index[j] == index[j - 1]) continue;
            if (j > 0 && index[j] > index[j - 1] + 1) ++m.gaps;
            m.send_index.push_back(index[j]);
            m.send_ns.push_back(sender.times[index[j]]);
            m.arrival_ns.push_back(receiver.times[j]);
        }
        if (!m.send_index.empty() && m.send_index.front() > 0) ++m.gaps;
        if (!m.send_index.empty() && m.send_index.back() + 1 < m.sent) ++m.gaps;
        m.paired = m.send_index.size();
        for (std::size_t i = 0; i < m.paired; ++i) {
            const std::int64_t delay = m.arrival_ns[i] - m.send_ns[i];
            lowest = std::min(lowest, delay);
            delays.push_back(static_cast<double>(delay) / 1000.0);
            if (i == 0) continue;
            const double di = static_cast<double>((m.arrival_ns[i] - m.arrival_ns[i - 1]) -
                                                  (m.send_ns[i] - m.send_ns[i - 1])) / 1000.0;
            d.push_back(di);
            m.jitter += (std::fabs(di) - m.jitter) / 16;
            m.mean_abs_d += std::fabs(di);
        }
        if (!d.empty()) m.mean_abs_d /= static_cast<double>(d.size());
        std::vector<double> pdv;
        for (std::size_t i = 0; i < m.paired; ++i)
            pdv.push_back(static_cast<double>(m.arrival_ns[i] - m.send_ns[i] - lowest) / 1000.0);
        m.one_way = summarize_us(std::move(delays));
        m.d = summarize_us(std::move(d));
        m.pdv = summarize_us(std::move(pdv));
    }

    if (m.arrival_source != "kernel")
        m.notes.push_back("Arrivals are the receiving program's own readings (" +
                          std::string(receiver.arrival == "kernel-realtime"
                                          ? "some datagrams came without a kernel stamp"
                                          : "this system gives no kernel stamps") +
                          "): they include its wake-up time.");
    if (m.alignment == TraceAlignment::inferred)
        m.notes.push_back("Datagrams were " + std::string(m.extra > 0 ? "added" : "lost") +
                          ": each arrival is paired with the send that keeps the one-way delay "
                          "closest to the arrival's before it, in order; the pairing is inferred.");
    if (m.clock_stepped)
        m.notes.push_back("A realtime clock was set during a run (its offset to the trace clock "
                          "changed by more than 1 ms): one-way delays are off by that step.");
    if (!sender.ended || !receiver.ended)
        m.notes.push_back("A trace has no end line: its run was killed and its last second may be "
                          "missing.");
    m.notes.push_back("One-way delays are only as exact as the agreement of the two hosts' "
                      "realtime clocks; on one host (or namespaces of one host) they are exact.");
    return true;
}

std::string render_trace_text(const std::vector<TraceMeasurement>& measurements) {
    std::string out;
    for (const TraceMeasurement& m : measurements) {
        if (!out.empty()) out += "\n";
        out += "Trace of the " + m.direction + ", in microseconds\n";
        out += "  sender   " + m.sender_path + " (began " + m.sender_begin + ")\n";
        out += "  receiver " + m.receiver_path + " (began " + m.receiver_begin + ", arrivals: " +
               (m.arrival_source == "kernel" ? "kernel stamps" : "program's readings") + ")\n";
        out += "  datagrams: sent " + std::to_string(m.sent) + ", received " +
               std::to_string(m.received) +
               (m.extra > 0 ? ", " + std::to_string(m.extra) + " more than sent"
                            : ", lost " + std::to_string(m.lost) + " (" + fixed(m.loss_percent, 2) + "%)") +
               "\n";
        out += "  bytes: sent " + std::to_string(m.sent_bytes) + ", received " +
               std::to_string(m.received_bytes) + "\n";
        if (m.has_send_rate || m.has_receive_rate)
            out += "  rate: sent " + (m.has_send_rate ? fixed(m.send_datagrams_per_s, 1) : "-") +
                   " datagrams/s, received " +
                   (m.has_receive_rate ? fixed(m.receive_datagrams_per_s, 1) : "-") + " datagrams/s\n";
        out += summary_line("send spacing", m.send_spacing);
        out += summary_line("arrival spacing", m.arrival_spacing);
        out += "  pairing: " + std::string(alignment_name(m.alignment)) + ", " +
               std::to_string(m.paired) + " arrivals paired" +
               (m.alignment == TraceAlignment::inferred ? ", " + std::to_string(m.gaps) + " gaps" : "") + "\n";
        out += summary_line("one-way delay", m.one_way);
        out += summary_line("D (IPDV)", m.d);
        if (m.d.count > 0)
            out += "  jitter (RFC 3550) " + fixed(m.jitter, 2) + ", mean |D| " + fixed(m.mean_abs_d, 2) + "\n";
        out += summary_line("PDV (delay - min)", m.pdv);
        if (m.wake.count > 0) out += summary_line("receiver wake-up (reading - kernel stamp)", m.wake);
        for (const std::string& note : m.notes) out += "  Note: " + note + "\n";
    }
    return out;
}

std::string render_trace_json_array(const std::vector<TraceMeasurement>& measurements) {
    json all = json::array();
    for (const TraceMeasurement& m : measurements) {
        json j;
        j["direction"] = m.direction;
        j["unit"] = "us";
        j["sender"] = {{"trace", m.sender_path}, {"begin", m.sender_begin}};
        j["receiver"] = {{"trace", m.receiver_path}, {"begin", m.receiver_begin},
                         {"arrivals", m.arrival_source}};
        j["datagrams"] = {{"sent", m.sent}, {"received", m.received}, {"lost", m.lost},
                          {"extra", m.extra}, {"loss_percent", m.loss_percent}};
        j["bytes"] = {{"sent", m.sent_bytes}, {"received", m.received_bytes}};
        if (m.has_send_rate) j["send_datagrams_per_s"] = m.send_datagrams_per_s;
        if (m.has_receive_rate) j["receive_datagrams_per_s"] = m.receive_datagrams_per_s;
        j["send_spacing"] = summary_json(m.send_spacing);
        j["arrival_spacing"] = summary_json(m.arrival_spacing);
        j["pairing"] = {{"alignment", alignment_name(m.alignment)}, {"paired", m.paired},
                        {"gaps", m.gaps}};
        j["one_way_delay"] = summary_json(m.one_way);
        j["d"] = summary_json(m.d);
        j["jitter"] = m.jitter;
        j["mean_abs_d"] = m.mean_abs_d;
        j["pdv"] = summary_json(m.pdv);
        if (m.wake.count > 0) j["receiver_wake_up"] = summary_json(m.wake);
        j["notes"] = m.notes;
        all.push_back(j);
    }
    return all.dump(2);
}

bool write_trace_csv(std::FILE* out, const std::vector<TraceMeasurement>& measurements) {
    bool ok = std::fputs("direction,send_index,send_ns,arrival_ns,one_way_us,d_us\n", out) >= 0;
    for (const TraceMeasurement& m : measurements) {
        for (std::size_t i = 0; i < m.paired && ok; ++i) {
            const double delay = static_cast<double>(m.arrival_ns[i] - m.send_ns[i]) / 1000.0;
            std::string d;
            if (i > 0)
                d = fixed(static_cast<double>((m.arrival_ns[i] - m.arrival_ns[i - 1]) -
                                              (m.send_ns[i] - m.send_ns[i - 1])) / 1000.0, 3);
            ok = std::fprintf(out, "%s,%llu,%lld,%lld,%.3f,%s\n", m.direction.c_str(),
                              static_cast<unsigned long long>(m.send_index[i] + 1),
                              static_cast<long long>(m.send_ns[i]),
                              static_cast<long long>(m.arrival_ns[i]), delay, d.c_str()) > 0;
        }
    }
    return ok;
}

std::string render_trace_svg(const std::vector<TraceMeasurement>& measurements) {
    // One panel per measurement: the one-way delay of each paired datagram
    // against its send number, in microseconds, with lost sends marked on
    // the axis.
    const int width = 900, panel = 320, left = 70, right = 20, top = 40, bottom = 40;
    const int height = static_cast<int>(std::max<std::size_t>(measurements.size(), 1)) * panel;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t p = 0; p < measurements.size(); ++p) {
        const TraceMeasurement& m = measurements[p];
        const int y0 = static_cast<int>(p) * panel;
        const int plot_w = width - left - right, plot_h = panel - top - bottom;
        out += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 + 22) +
               "\" font-size=\"14\">" + m.direction + ": one-way delay per datagram (us), " +
               std::to_string(m.lost) + " lost</text>\n";
        if (m.paired == 0) continue;
        double low = m.one_way.min, high = m.one_way.max;
        if (high <= low) high = low + 1;
        const double n = static_cast<double>(std::max<std::uint64_t>(m.sent, 2) - 1);
        auto x_of = [&](double index) { return left + index / n * plot_w; };
        auto y_of = [&](double us) { return y0 + top + plot_h - (us - low) / (high - low) * plot_h; };
        out += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 + top) +
               "\" width=\"" + std::to_string(plot_w) + "\" height=\"" + std::to_string(plot_h) +
               "\" fill=\"none\" stroke=\"#888\"/>\n";
        for (const double v : {low, (low + high) / 2, high})
            out += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + fixed(y_of(v) + 4, 1) +
                   "\" text-anchor=\"end\">" + fixed(v, 1) + "</text>\n";
        out += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 + panel - 12) +
               "\">datagram 1</text><text x=\"" + std::to_string(width - right) + "\" y=\"" +
               std::to_string(y0 + panel - 12) + "\" text-anchor=\"end\">datagram " +
               std::to_string(m.sent) + "</text>\n";
        out += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1\" points=\"";
        for (std::size_t i = 0; i < m.paired; ++i) {
            const double us = static_cast<double>(m.arrival_ns[i] - m.send_ns[i]) / 1000.0;
            out += fixed(x_of(static_cast<double>(m.send_index[i])), 1) + "," + fixed(y_of(us), 1) + " ";
        }
        out += "\"/>\n";
        // Lost sends: a red tick on the axis for each.
        std::size_t i = 0;
        for (std::uint64_t k = 0; k < m.sent; ++k) {
            while (i < m.paired && m.send_index[i] < k) ++i;
            if (i < m.paired && m.send_index[i] == k) continue;
            const double x = x_of(static_cast<double>(k));
            out += "<line x1=\"" + fixed(x, 1) + "\" x2=\"" + fixed(x, 1) + "\" y1=\"" +
                   std::to_string(y0 + top + plot_h) + "\" y2=\"" + std::to_string(y0 + top + plot_h - 6) +
                   "\" stroke=\"#c02020\"/>\n";
        }
    }
    out += "</svg>\n";
    return out;
}

std::string default_trace_name(const std::string& log_path) {
    const std::string suffix = ".txt";
    if (log_path.size() >= suffix.size() &&
        log_path.compare(log_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return log_path.substr(0, log_path.size() - suffix.size()) + ".trace";
    return log_path + ".trace";
}
