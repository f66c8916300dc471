// The figures of one measurement: loss, rates, the spacing of the stream as
// sent and as received, and its delay variation under the definitions that
// users of other measurement tools already know.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>

#include "report.h"

namespace {

struct Range {
    double low = 0, high = 0;
    bool halves = true;  // every value a multiple of 0.5
};

template <typename T>
Range value_range(const std::vector<T>& values) {
    Range range;
    if (values.empty()) return range;
    if constexpr (std::is_integral_v<T>) {
        T low = values[0], high = values[0];
        for (const T v : values) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
        range.low = static_cast<double>(low);
        range.high = static_cast<double>(high);
    } else {
        range.low = range.high = values[0];
        for (const double v : values) {
            range.low = std::min(range.low, v);
            range.high = std::max(range.high, v);
            range.halves = range.halves && v * 2 == std::floor(v * 2);
        }
    }
    return range;
}

// Percentiles interpolated between the two nearest ranks. Delays are whole
// milliseconds, and so are D and PDV (or halves of them against a median of
// an even count): counting the values is linear and much faster than
// selecting among a million of them. Anything else is selected from a copy.
template <typename T>
void ranked_values(const std::vector<T>& values, const Range& range, std::initializer_list<double> ps,
                   double* out) {
    const std::size_t n = values.size();
    if (n == 0) {
        for (std::size_t i = 0; i < ps.size(); ++i) out[i] = 0;
        return;
    }
    const double span = (range.high - range.low) * 2;
    const bool counted = range.halves && span < (1 << 20);
    std::vector<std::uint64_t> counts;
    std::vector<double> copy;
    if (counted) {
        counts.assign(static_cast<std::size_t>(span) + 1, 0);
        if constexpr (std::is_integral_v<T>) {
            const T low = static_cast<T>(range.low);
            for (const T v : values) ++counts[2 * static_cast<std::size_t>(v - low)];
        } else {
            for (const double v : values) ++counts[static_cast<std::size_t>((v - range.low) * 2)];
        }
    } else {
        copy.assign(values.begin(), values.end());
    }
    // The k-th smallest value, counting from 0.
    const auto kth = [&](std::size_t k) {
        if (!counted) {
            std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
            return copy[k];
        }
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > k) return range.low + static_cast<double>(i) / 2;
        }
        return range.high;
    };
    std::size_t i = 0;
    for (const double p : ps) {
        const double rank = p / 100.0 * static_cast<double>(n - 1);
        const std::size_t below_rank = static_cast<std::size_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below_rank);
        const double below = kth(below_rank);
        out[i++] = fraction == 0 || below_rank + 1 >= n
                       ? below
                       : below + fraction * (kth(below_rank + 1) - below);
    }
}

template <typename T>
Summary summarize_values(const std::vector<T>& values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    const Range range = value_range(values);
    s.min = range.low;
    s.max = range.high;
    double sum = 0;
    if constexpr (std::is_integral_v<T>) {
        std::uint64_t whole = 0;  // exact, and cheaper than adding doubles
        for (const T v : values) whole += v;
        sum = static_cast<double>(whole);
    } else {
        for (const double v : values) sum += v;
    }
    s.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const T v : values) {
        const double deviation = static_cast<double>(v) - s.mean;
        squares += deviation * deviation;
    }
    s.stddev = std::sqrt(squares / static_cast<double>(values.size()));
    double ranked[3];
    ranked_values(values, range, {50, 95, 99}, ranked);
    s.median = ranked[0];
    s.p95 = ranked[1];
    s.p99 = ranked[2];
    return s;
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
    side.spacing = summarize_values(record.delays);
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

void percentiles(std::vector<double>& values, std::initializer_list<double> ps, double* out) {
    ranked_values(values, value_range(values), ps, out);
}

double percentile(std::vector<double>& values, double p) {
    double result = 0;
    percentiles(values, {p}, &result);
    return result;
}

Summary summarize(std::vector<double>& values) { return summarize_values(values); }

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
            " ms, not datagram by datagram; a lost datagram shows as one long arrival spacing. "
            "The running sum behind PDV then also adds up every difference between the real "
            "send spacing and that median, and one median spacing per lost datagram, so PDV "
            "grows over a long run and is only a rough figure here.");
    }

    if (!m.d.empty()) {
        double jitter = 0;
        double sum_abs = 0;
        double relative = 0;  // one-way delay of the current datagram relative to the first
        std::vector<double> pdv;
        pdv.reserve(m.d.size() + 1);
        pdv.push_back(0);
        double lowest = 0, highest = 0;
        for (const double d : m.d) {
            jitter += (std::fabs(d) - jitter) / 16.0;
            sum_abs += std::fabs(d);
            relative += d;
            pdv.push_back(relative);
            lowest = std::min(lowest, relative);
            highest = std::max(highest, relative);
        }
        m.jitter = jitter;
        m.mean_abs_d = sum_abs / static_cast<double>(m.d.size());
        for (double& v : pdv) v -= lowest;
        // Known without another pass: the least value is 0 by construction,
        // and whole delays less a whole or half median leave halves at most.
        Range range;
        range.high = highest - lowest;
        range.halves = m.reference_spacing * 2 == std::floor(m.reference_spacing * 2);
        double ranked[3];
        ranked_values(pdv, range, {50, 95, 99}, ranked);
        m.pdv_p50 = ranked[0];
        m.pdv_p95 = ranked[1];
        m.pdv_p99 = ranked[2];
        m.d_summary = summarize_values(m.d);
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
