// The figures of one measurement: loss, rates, the spacing of the stream as
// sent and as received, and its delay variation under the definitions that
// users of other measurement tools already know.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "report.h"

namespace {

std::vector<double> as_values(const std::vector<std::uint32_t>& delays) {
    return std::vector<double>(delays.begin(), delays.end());
}

SideFigures side_figures(const LogRecord& record) {
    SideFigures side;
    if (record.complete() && record.datagrams > 0) {
        side.has_payload_size = true;
        side.payload_size = static_cast<double>(record.bytes) / static_cast<double>(record.datagrams);
    }
    if (record.complete() && record.elapsed_ms > 0) {
        const double seconds = static_cast<double>(record.elapsed_ms) / 1000.0;
        side.has_rate = true;
        side.datagrams_per_s = static_cast<double>(record.datagrams) / seconds;
        side.bits_per_s = static_cast<double>(record.bytes) * 8.0 / seconds;
    }
    std::vector<double> values = as_values(record.delays);
    side.spacing = summarize(values);
    return side;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Seconds of a begin time as written ("Sun Dec 13 15:40:53 2026"), counted
// as if the local time were universal time: good only for differences
// between two texts of the same time zone.
bool time_text_seconds(const std::string& text, long long& seconds) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (text.size() < 24) return false;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (text.compare(4, 3, months + 3 * i, 3) == 0) month = i + 1;
    if (month == 0) return false;
    const unsigned day = static_cast<unsigned>(std::atoi(text.c_str() + 8));
    const long long year = std::atoll(text.c_str() + 20);
    const int hour = std::atoi(text.c_str() + 11);
    const int minute = std::atoi(text.c_str() + 14);
    const int second = std::atoi(text.c_str() + 17);
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string record_name(const std::string& path, const LogRecord& record) {
    return path + " record " + std::to_string(record.index);
}

}  // namespace

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(std::floor(rank));
    const double fraction = rank - static_cast<double>(low);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(low), values.end());
    const double below = values[low];
    if (fraction == 0 || low + 1 >= values.size()) return below;
    // Everything after the low rank is at least as large; its least element
    // is the next rank.
    const double above = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                           values.end());
    return below + fraction * (above - below);
}

Summary summarize(std::vector<double>& values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    double sum = 0;
    s.min = s.max = values[0];
    for (const double v : values) {
        sum += v;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    s.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const double v : values) squares += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(squares / static_cast<double>(values.size()));
    s.median = percentile(values, 50);
    s.p95 = percentile(values, 95);
    s.p99 = percentile(values, 99);
    return s;
}

Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path) {
    Measurement m;
    m.direction = direction_of(sender.kind);
    m.sender_path = sender_path;
    m.receiver_path = receiver_path;
    m.sent = side_figures(sender);
    m.received = side_figures(receiver);

    const std::vector<std::uint32_t>& s = sender.delays;
    const std::vector<std::uint32_t>& r = receiver.delays;

    for (const LogRecord* record : {&sender, &receiver}) {
        if (record->complete()) continue;
        const bool is_send = record == &sender;
        m.notes.push_back("The " + std::string(is_send ? "sender's" : "receiver's") + " record (" +
                          record_name(is_send ? sender_path : receiver_path, *record) +
                          ") is unfinished: its run failed or was interrupted, so it has no "
                          "summary and only the delays it holds are reported.");
    }

    if (sender.complete() && receiver.complete()) {
        m.loss_known = true;
        if (receiver.datagrams > sender.datagrams) {
            m.more_received = true;
            m.extra = receiver.datagrams - sender.datagrams;
            m.notes.push_back(std::to_string(m.extra) +
                              " more datagrams arrived than were sent (foreign senders or "
                              "duplicates): the loss cannot be told.");
        } else {
            m.lost = sender.datagrams - receiver.datagrams;
            if (sender.datagrams > 0) {
                m.has_loss_percent = true;
                m.loss_percent = 100.0 * static_cast<double>(m.lost) /
                                 static_cast<double>(sender.datagrams);
            }
        }
    } else {
        m.notes.push_back("Loss is not known: it needs the summaries of both records.");
    }

    // With every datagram there, arrival k+1 belongs to send k+1, and the
    // receiver's k-th delay (arrivals k, k+1) meets the sender's (k+1)-th
    // delay (sends k, k+1); the sender's first delay, from its start mark,
    // has no partner. Otherwise which arrival belongs to which send is
    // unknown, since datagrams carry no sequence number.
    const bool aligned = m.loss_known && !m.more_received && m.lost == 0 && r.size() + 1 == s.size();
    if (r.empty()) {
        m.alignment = Alignment::none;
        m.notes.push_back("Fewer than two datagrams arrived: there is no arrival spacing, so no "
                          "delay variation.");
    } else if (aligned) {
        m.alignment = Alignment::exact;
        m.d.resize(r.size());
        for (std::size_t k = 0; k < r.size(); ++k)
            m.d[k] = static_cast<double>(r[k]) - static_cast<double>(s[k + 1]);
    } else if (s.empty()) {
        m.alignment = Alignment::none;
        m.notes.push_back("The sender's record holds no delay value: there is no send spacing "
                          "to compare the arrivals with.");
    } else {
        m.alignment = Alignment::sender_median;
        // The first send delay runs from the start mark, not from a send.
        std::vector<double> spacing(s.size() > 1 ? s.begin() + 1 : s.begin(), s.end());
        m.reference_spacing = percentile(spacing, 50);
        m.d.resize(r.size());
        for (std::size_t k = 0; k < r.size(); ++k)
            m.d[k] = static_cast<double>(r[k]) - m.reference_spacing;
        m.notes.push_back(
            "Not every datagram sent arrived exactly once, or a record is unfinished, and the "
            "datagrams carry no sequence numbers: which arrival belongs to which send is "
            "unknown. D is therefore taken against the sender's median spacing of " +
            format_number(m.reference_spacing, 3) +
            " ms, not datagram by datagram; a lost datagram shows as one long arrival spacing.");
    }

    if (!m.d.empty()) {
        double jitter = 0;
        double sum_abs = 0;
        double relative = 0;  // one-way delay of the current datagram relative to the first
        std::vector<double> pdv;
        pdv.reserve(m.d.size() + 1);
        pdv.push_back(0);
        double lowest = 0;
        for (const double d : m.d) {
            jitter += (std::fabs(d) - jitter) / 16.0;
            sum_abs += std::fabs(d);
            relative += d;
            pdv.push_back(relative);
            lowest = std::min(lowest, relative);
        }
        m.jitter = jitter;
        m.mean_abs_d = sum_abs / static_cast<double>(m.d.size());
        for (double& v : pdv) v -= lowest;
        m.pdv_p50 = percentile(pdv, 50);
        m.pdv_p95 = percentile(pdv, 95);
        m.pdv_p99 = percentile(pdv, 99);
        std::vector<double> scratch = m.d;
        m.d_summary = summarize(scratch);
        m.ipdv_p50 = m.d_summary.median;
        m.ipdv_p95 = m.d_summary.p95;
        m.ipdv_p99 = m.d_summary.p99;
    }

    // pulsehub takes its start mark before its socket exists in upload mode,
    // so its elapsed time holds all the waiting for the client.
    if (receiver.kind == LogKind::server_upload && receiver.complete())
        m.notes.push_back("The receiver's elapsed time runs from pulsehub's own start and "
                          "includes its wait for the first datagram, so its rate is a lower "
                          "bound for the stream's.");

    long long send_begin = 0, receive_begin = 0;
    if (time_text_seconds(sender.begin_time, send_begin) &&
        time_text_seconds(receiver.begin_time, receive_begin) &&
        std::llabs(send_begin - receive_begin) > 300)
        m.notes.push_back("The two records began " +
                          std::to_string(std::llabs(send_begin - receive_begin)) +
                          " s apart by their clocks: they may not belong to one measurement.");

    m.sender = std::move(sender);
    m.receiver = std::move(receiver);
    return m;
}
