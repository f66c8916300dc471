// The figures of one measurement: loss, rates, the spacing of the stream as
// sent and as received, and its delay variation under the definitions that
// users of other measurement tools already know.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <type_traits>

#include "align.h"
#include "report.h"

namespace pulse::report {

namespace {

// Added per datagram to the payload bytes for the IP-level rate: 1000 datagrams of 100 bytes over
// 1 s give (100000 + 28 * 1000) * 8 = 1,024,000 bits per second.
constexpr double ip_udp_header_bytes = 28;  // IPv4 (20) and UDP (8) per datagram
// The width of each picture series and of lost_per_column; start_series keeps raw points up to
// twice this (1720 of them).
constexpr std::size_t picture_columns = 860;


// The least and greatest of a set of values, and whether each can be counted in half steps, which
// ranked_values needs before it counts instead of selecting.
struct Range {
    double low = 0, high = 0;
    bool halves = true;  // every value a multiple of 0.5
};

// An empty vector gives 0, 0 with halves true. For whole-number types halves is left true, since
// every whole number is a multiple of 0.5; for doubles each value is checked by doubling it.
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
    // With no values, each percentile asked for comes out as 0.
    const std::size_t n = values.size();
    if (n == 0) {
        for (std::size_t i = 0; i < ps.size(); ++i) out[i] = 0;
        return;
    }
    // The width of the range in half steps. Counting is chosen only when every value is a half
    // step and there are fewer than 2^20 of them, so counts never holds more than 2^20 entries.
    // Example: whole values 3 to 7 give span 8 and nine slots.
    const double span = (range.high - range.low) * 2;
    const bool counted = range.halves && span < (1 << 20);
    std::vector<std::uint64_t> counts;
    std::vector<double> copy;
    if (counted) {
        counts.assign(static_cast<std::size_t>(span) + 1, 0);
        if constexpr (std::is_integral_v<T>) {
            const T low = static_cast<T>(range.low);
            // A whole value lands only on even slots, 2 * (v - low): in the example above, 5 goes
            // to slot 4.
            for (const T v : values) ++counts[2 * static_cast<std::size_t>(v - low)];
        } else {
            // Exact, as halves guarantees that (v - low) * 2 is a whole number.
            for (const double v : values) ++counts[static_cast<std::size_t>((v - range.low) * 2)];
        }
    } else {
        copy.assign(values.begin(), values.end());
    }
    // The k-th smallest value, counting from 0.
    const auto kth = [&](std::size_t k) {
        // nth_element reorders the copy on each call, yet each call still puts the k-th smallest
        // at k.
        if (!counted) {
            std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
            return copy[k];
        }
        // Walks the cumulative counts until they pass k; slot i stands for low + i / 2.
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > k) return range.low + static_cast<double>(i) / 2;
        }
        return range.high;
    };
    std::size_t i = 0;
    for (const double p : ps) {
        // Ranks run from 0 to n - 1. Example: values 1, 2, 3, 4, 10 and p = 95 give rank 3.8, so 4
        // + 0.8 * (10 - 4) = 8.8.
        const double rank = p / 100.0 * static_cast<double>(n - 1);
        const std::size_t below_rank = static_cast<std::size_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below_rank);
        const double below = kth(below_rank);
        // At the top rank (p = 100) there is no next value, so the value at the rank itself is
        // taken.
        out[i++] = fraction == 0 || below_rank + 1 >= n
                       ? below
                       : below + fraction * (kth(below_rank + 1) - below);
    }
}

// Count, least, greatest, mean, population standard deviation and the 50th, 95th and 99th
// percentiles of a vector, with its range found once and shared with ranked_values.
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
    // A second pass around the mean, divided by the count, not by the count less one.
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


// ---------------------------------------------------------------------------
// Reading a pair side by side

// Delay values of one record, a batch at a time, from its file, from a
// trace or (tests) from memory.
struct Source {
    // pull reads from values when it is set, else from the trace, else from the log; `record` is
    // what a file reading counts into. The batch alone is 16 KiB, and every Source here is made
    // with make_unique.
    LogFile* log = nullptr;
    TraceFile* trace = nullptr;
    LogRecord* record = nullptr;
    const std::vector<std::uint32_t>* values = nullptr;
    // How many of `values` have already been copied into the batch.
    std::size_t taken = 0;  // of `values`
    std::uint32_t batch[4096];
    std::size_t at = 0, count = 0;
};

// Refills the batch; false once the record's delays are over.
bool pull(Source& source) {
    // `at` goes back to 0 even when nothing is left, so a drained source reads as at == count ==
    // 0.
    source.at = 0;
    if (source.values != nullptr) {
        const std::size_t left = source.values->size() - source.taken;
        // At most a batch: 4096 values, or what is left of the vector.
        source.count = std::min(left, sizeof source.batch / sizeof *source.batch);
        std::copy_n(source.values->begin() + static_cast<std::ptrdiff_t>(source.taken), source.count,
                    source.batch);
        source.taken += source.count;
    } else if (source.trace != nullptr) {
        source.count = read_trace_delays(*source.trace, *source.record, source.batch,
                                         sizeof source.batch / sizeof *source.batch);
    } else {
        source.count = read_delays(*source.log, *source.record, source.batch,
                                   sizeof source.batch / sizeof *source.batch);
    }
    return source.count > 0;
}

// Hands out the batch one value at a time and refills it only once it is used up; false once pull
// finds nothing more, and again on each later call.
inline bool next_value(Source& source, std::uint32_t& value) {
    if (source.at == source.count && !pull(source)) return false;
    value = source.batch[source.at++];
    return true;
}

// Everything that follows from D, fed one D at a time in half
// milliseconds (D against a median can be a half).
struct Variation {
    // `d` counts each D and `relative` counts each running sum of D, both in half milliseconds;
    // `running` is the current arrival's delay relative to the first arrival, and jitter, sum_abs
    // and count feed fill_variation.
    Histogram d, relative;
    std::int64_t running = 0;
    double jitter = 0;
    std::uint64_t sum_abs = 0;
    std::uint64_t count = 0;
};

// D of half milliseconds: the running sum is the arrival's delay relative to the first arrival,
// which is counted once as 0, so `relative` holds one entry more than `d`.
inline void add_d(Variation& v, std::int64_t d_half) {
    if (v.count == 0) add(v.relative, 0);  // the first arrival is the reference
    ++v.count;
    add(v.d, d_half);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(d_half < 0 ? -d_half : d_half);
    // A smoothed |D| in milliseconds that moves a sixteenth of the way each time: from 0, a D of 8
    // halves (4 ms) makes it 0.25.
    v.jitter += (static_cast<double>(magnitude) * 0.5 - v.jitter) / 16.0;
    v.sum_abs += magnitude;
    v.running += d_half;
    add(v.relative, v.running);
}

// Turns the half-millisecond counts into milliseconds through summarize's unit of 0.5; with no D
// at all only d_count is set and every other figure is left as it was.
void fill_variation(Measurement& m, const Variation& v) {
    m.d_count = v.count;
    if (v.count == 0) return;
    m.jitter = v.jitter;
    // sum_abs is in halves: 10 arrivals with |D| summing to 30 halves give 1.5 ms.
    m.mean_abs_d = static_cast<double>(v.sum_abs) * 0.5 / static_cast<double>(v.count);
    m.d_summary = summarize(v.d, 0.5);
    m.ipdv_p50 = m.d_summary.median;
    m.ipdv_p95 = m.d_summary.p95;
    m.ipdv_p99 = m.d_summary.p99;
    // PDV: the running sum less its least value, so the percentiles shift
    // by that least value.
    const Summary relative = summarize(v.relative, 0.5);
    // Example: running sums of 0, -2 and 4 halves put the least at -1 ms, so each percentile moves
    // up by 1 ms and the lowest delay reads as PDV 0.
    m.pdv_p50 = relative.median - relative.min;
    m.pdv_p95 = relative.p95 - relative.min;
    m.pdv_p99 = relative.p99 - relative.min;
}

// Both sides' delays and the D of the exact pairing (arrival spacing k
// with send spacing k+1), as tight as reading allows: this is the loop a
// record of a billion delays goes through.
void read_exact(Source& sent, Source& received, Histogram& sent_counts, Histogram& received_counts,
                Variation& variation) {
    // Every value of both records is counted for the spacing, while D is formed for every pair,
    // including when the alignment later turns out not to be exact; measure_sources keeps D only
    // if it is.
    std::uint32_t first;
    if (next_value(sent, first)) add(sent_counts, first);  // from the start mark: no partner
    for (;;) {
        // Only a drained side is refilled, so the one-value offset between the two streams set
        // above holds across batches that fill to different lengths.
        if (sent.at == sent.count) pull(sent);
        if (received.at == received.count) pull(received);
        const std::size_t both = std::min(sent.count - sent.at, received.count - received.at);
        // Zero once either side has nothing more, since a pull that finds nothing leaves its count
        // at 0.
        if (both == 0) break;
        const std::uint32_t* s = sent.batch + sent.at;
        const std::uint32_t* r = received.batch + received.at;
        for (std::size_t k = 0; k < both; ++k) {
            add(sent_counts, s[k]);
            add(received_counts, r[k]);
            // Twice the difference: D of whole milliseconds becomes an even whole number of
            // halves, so the histograms count whole values only.
            add_d(variation, 2 * (static_cast<std::int64_t>(r[k]) - static_cast<std::int64_t>(s[k])));
        }
        sent.at += both;
        received.at += both;
    }
    std::uint32_t value;
    while (next_value(sent, value)) add(sent_counts, value);
    while (next_value(received, value)) add(received_counts, value);
}

// A series over [0, span] with `columns` columns, keeping points while
// there are at most `limit` of them.
void start_series(Series& series, double span, std::uint64_t expected, std::size_t columns) {
    // A span of 0 becomes 1, so series_add never divides by zero.
    series.span = span > 0 ? span : 1;
    series.point_limit = 2 * columns;
    series.columns.assign(columns, Series::Column{});
    // Room is reserved only when every point expected will be kept.
    if (expected <= series.point_limit) series.points.reserve(static_cast<std::size_t>(expected));
}

// Every point is counted and lands in a column, while only the first point_limit are kept as they
// are. Example: span 1000 with 860 columns puts x = 500 in column 430, and x = 1000 (where 860) in
// the last column, 859.
void series_add(Series& series, double x, double y) {
    ++series.count;
    if (series.points.size() < series.point_limit) series.points.push_back({x, y});
    const double where = x / series.span * static_cast<double>(series.columns.size());
    std::size_t column = where <= 0 ? 0 : static_cast<std::size_t>(where);
    if (column >= series.columns.size()) column = series.columns.size() - 1;
    Series::Column& c = series.columns[column];
    // The first point of a column sets both its low and its high.
    if (c.count == 0 || y < c.low) c.low = y;
    if (c.count == 0 || y > c.high) c.high = y;
    c.sum += y;
    ++c.count;
}

// Writes `value` in decimal at `at` and returns the position after it. The digits come out lowest
// first into a buffer of 20, as many as the largest 64-bit value has; the do-while writes "0" for
// zero.
std::size_t put_decimal(char* line, std::size_t at, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0) line[at++] = digits[--n];
    return at;
}

// One CSV row: a datagram's number, its send delay, its arrival delay and
// its D in half milliseconds, each left empty when there is none.
// Formatted by hand: a row per datagram, a billion of them.
void write_row(PairOutputs& outputs, const char* direction, std::size_t direction_length, std::uint64_t i,
               bool has_s, std::uint32_t s, bool has_r, std::uint32_t r, bool has_d, std::int64_t d_half) {
    // Once a write has fallen short, csv_failed stays set and every later row is skipped.
    if (outputs.csv == nullptr || outputs.csv_failed) return;
    char line[96];
    std::size_t n = direction_length;
    std::memcpy(line, direction, n);
    line[n++] = ',';
    n = put_decimal(line, n, i);
    line[n++] = ',';
    if (has_s) n = put_decimal(line, n, s);
    line[n++] = ',';
    if (has_r) n = put_decimal(line, n, r);
    line[n++] = ',';
    if (has_d) {
        // Division truncates toward zero, so the sign is written apart from the magnitude: -1 half
        // gives whole 0 and prints -0.5, and -3 halves print -1.5.
        const std::int64_t whole = d_half / 2;
        if (d_half < 0) line[n++] = '-';
        n = put_decimal(line, n, static_cast<std::uint64_t>(whole < 0 ? -whole : whole));
        if (d_half % 2 != 0) {
            line[n++] = '.';
            line[n++] = '5';
        }
    }
    line[n++] = '\n';
    // A short count from fwrite marks the CSV failed.
    outputs.csv_failed = std::fwrite(line, 1, n, outputs.csv) != n;
}

// The three series share one span, so sends, arrivals and D line up on one horizontal axis.
void start_picture(Measurement& m) {
    PictureData& picture = m.picture;
    picture.wanted = true;
    // The sender's first delay runs from its start mark, not from a send, so it is left out of the
    // send span.
    const double sent_span = static_cast<double>(m.sender.delay_sum) -
                             (m.sender.delay_count > 0 ? m.sender.first_delay : 0);
    const double received_span = static_cast<double>(m.receiver.delay_sum);
    picture.span_ms = std::max(sent_span, received_span);
    start_series(picture.sent, picture.span_ms, m.sender.delay_count, picture_columns);
    start_series(picture.received, picture.span_ms, m.receiver.delay_count, picture_columns);
    start_series(picture.d, picture.span_ms, m.receiver.delay_count, picture_columns);
    picture.lost_per_column.assign(picture_columns, 0);
}

// The second reading of a pair: row by row as the CSV has them (row i
// holds send delay i, arrival delay i-1 and its D), with the alignment
// the summaries called for, the rows and the picture.
bool read_rows(Source& sent, Source& received, Measurement& m, PairOutputs& outputs) {
    // Fills D only when the alignment is exact; for any other alignment it writes rows and picture
    // points with no D.
    Variation variation;
    PictureData& picture = m.picture;
    if (outputs.picture) start_picture(m);
    // A receiver record with a delay line of n delays stands for n + 1 arrivals; without one, 0.
    const std::uint64_t arrived = m.receiver.has_delay_line ? m.receiver.delay_count + 1 : 0;
    const char* direction = direction_name(m.direction);
    const std::size_t direction_length = std::strlen(direction);
    double sent_time = 0, received_time = 0;
    for (std::uint64_t i = 1;; ++i) {
        std::uint32_t s = 0, r = 0;
        const bool has_s = next_value(sent, s);
        // Arrivals are read from row 2 on, so the receiver's k-th delay lands on row k + 1 beside
        // the sender's (k + 1)-th delay, the same pairing as read_exact.
        const bool has_r = i >= 2 && next_value(received, r);
        // Rows go on at least through row `arrived`, and beyond it only while either record still
        // has a value.
        if (!has_s && !has_r && i > arrived) break;
        bool has_d = false;
        std::int64_t d_half = 0;
        if (has_r && has_s && m.alignment == Alignment::exact) {
            d_half = 2 * (static_cast<std::int64_t>(r) - static_cast<std::int64_t>(s));
            add_d(variation, d_half);
            has_d = true;
        }
        if (picture.wanted) {
            if (has_s) {
                add(picture.sent_counts, s);
                // Send times add up from row 2, leaving out the start-mark delay as
                // start_picture's span does; an arrival's time is the sum of the arrival spacings
                // so far.
                if (i >= 2) sent_time += s;
                if (i >= 2) series_add(picture.sent, sent_time, s);
            }
            if (has_r) {
                add(picture.received_counts, r);
                received_time += r;
                series_add(picture.received, received_time, r);
                if (has_d) series_add(picture.d, received_time, static_cast<double>(d_half) * 0.5);
            }
        }
        write_row(outputs, direction, direction_length, i, has_s, s, has_r, r, has_d, d_half);
    }
    // In an exact alignment the same pairs pass as in read_exact, so this gives again the figures
    // the first reading gave.
    fill_variation(m, variation);
    return true;
}

// The reading of a pair whose alignment is inferred: both records are fed
// to the aligner as it asks, and its sends come out in the sender's order,
// each with the arrival it was matched with, if any. Row j of the CSV
// holds send j's delay and, when it arrived, its arrival delay and D.
// The first call decides whether the alignment holds (inference_done);
// a later one (for the rows and the picture) repeats the same matching.
bool read_aligned(Source& sent, Source& received, Measurement& m, PairOutputs& outputs) {
    // The aligner is fed on demand: it says whether it wants an arrival or a send next, and hands
    // out aligned sends as soon as it can place them.
    const std::unique_ptr<Aligner> aligner = std::make_unique<Aligner>();
    Aligner& a = *aligner;
    const std::uint64_t sends = m.sender.delay_count;
    // n arrivals leave n - 1 delays, so the receiver's count is one short of its arrivals.
    const std::uint64_t arrivals = m.receiver.has_delay_line ? m.receiver.delay_count + 1 : 0;
    // Only when both records are complete are the sends after the last arrival counted as lost;
    // otherwise they may lie past an unfinished record's end.
    const bool trailing_lost = m.sender.complete() && m.receiver.complete();
    align_start(a, sends, arrivals, m.ticks_per_ms, m.reference_spacing);
    LossTally tally;
    tally_start(tally, m.ticks_per_ms);
    Variation variation;
    PictureData& picture = m.picture;
    if (outputs.picture) start_picture(m);
    // The first reading always forms D, since whether the alignment holds is only known at its
    // end; a later reading forms D only if it held.
    const bool give_d = !m.inference_done || m.alignment == Alignment::inferred;
    const char* direction = direction_name(m.direction);
    const std::size_t direction_length = std::strlen(direction);

    std::int64_t send_clock = 0, arrival_clock = 0;
    std::uint64_t sends_fed = 0, arrivals_fed = 0, arrivals_out = 0;
    std::uint32_t first_send_delay = 0;
    std::int64_t previous_send_time = 0, previous_arrival_time = 0, previous_delay = 0;
    bool short_read = false;
    const auto give_out = [&](const AlignedSend& e) {
        // Send 1's spacing is the sender's first delay, from the start mark; each later one is the
        // difference of send times.
        const std::uint32_t s =
            e.send == 1 ? first_send_delay : static_cast<std::uint32_t>(e.send_time - previous_send_time);
        previous_send_time = e.send_time;
        tally_send(tally, e);
        bool has_r = false, has_d = false;
        std::uint32_t r = 0;
        std::int64_t d_half = 0;
        if (e.arrived) {
            ++arrivals_out;
            // A delay on two clocks, so only its changes mean anything. Example: sends at 0 and 10
            // arriving at 5 and 18 give delays 5 and 8, and D of 6 halves (3 ms).
            const std::int64_t delay = e.arrival_time - e.send_time;
            if (e.arrival >= 2) {
                has_r = true;
                r = static_cast<std::uint32_t>(e.arrival_time - previous_arrival_time);
                if (give_d) {
                    has_d = true;
                    d_half = 2 * (delay - previous_delay);
                    add_d(variation, d_half);
                }
            }
            // Updated for the first arrival too, so the second arrival has something to be
            // measured against.
            previous_arrival_time = e.arrival_time;
            previous_delay = delay;
        }
        if (picture.wanted) {
            add(picture.sent_counts, s);
            const double x = static_cast<double>(e.send_time);
            if (e.send >= 2) series_add(picture.sent, x, s);
            if (has_r) {
                add(picture.received_counts, r);
                series_add(picture.received, static_cast<double>(e.arrival_time), r);
                if (has_d) series_add(picture.d, static_cast<double>(e.arrival_time), static_cast<double>(d_half) * 0.5);
            }
            // Sends after the last arrival of an unfinished record are not
            // known to be lost.
            if (!e.arrived && give_d && (trailing_lost || arrivals_out < arrivals)) {
                // The same column rule as series_add, with a span of at least 1.
                const double where = x / std::max(picture.span_ms, 1.0) * static_cast<double>(picture_columns);
                const std::size_t column = std::min<std::size_t>(
                    picture_columns - 1, where <= 0 ? 0 : static_cast<std::size_t>(where));
                ++picture.lost_per_column[column];
            }
        }
        write_row(outputs, direction, direction_length, e.send, true, s, has_r, r, has_d, d_half);
    };
    AlignedSend e;
    for (;;) {
        if (align_wants_arrival(a)) {
            std::uint32_t r = 0;
            // The first arrival is fed at time 0 without reading a value: the receiver's delays
            // begin at the second arrival.
            if (arrivals_fed > 0 && !next_value(received, r)) {
                short_read = true;
                break;
            }
            arrival_clock += r;
            ++arrivals_fed;
            align_arrival(a, arrival_clock);
        } else if (align_wants_send(a)) {
            std::uint32_t s = 0;
            if (!next_value(sent, s)) {
                short_read = true;
                break;
            }
            // Send 1 is put at time 0; its start-mark delay is kept only for its row.
            if (sends_fed == 0) first_send_delay = s;
            else send_clock += s;
            ++sends_fed;
            align_send(a, send_clock);
        } else {
            break;
        }
        while (align_next(a, e)) give_out(e);
    }
    while (align_next(a, e)) give_out(e);
    tally_end(tally, a.final_margin, trailing_lost);

    // A later reading only repeats the matching for rows and picture: the alignment's verdict and
    // notes from the first reading stand.
    if (m.inference_done) {
        if (m.alignment == Alignment::inferred) fill_variation(m, variation);
        return true;
    }
    m.inference_done = true;
    m.uncertain_loss_runs = tally.uncertain_runs;
    m.least_margin_ms = tally.least_margin;
    m.loss_runs_total = tally.runs_total;
    // A failed aligner or a record that ran short drops D altogether; the tally figures above are
    // kept even so.
    if (align_failed(a) || short_read) {
        m.alignment = Alignment::none;
        m.notes.push_back(
            "Not every datagram sent arrived, and the arrivals cannot be lined up with the sends (" +
            std::string(short_read ? "a record holds fewer delays than it did when first read"
                                   : "a gap of more than " + std::to_string(align_sends_held) +
                                         " sends between two arrivals") +
            "): no delay variation is given.");
        return true;
    }
    // The margin is named only when the tally found a finite one.
    const std::string margin = std::isfinite(tally.least_margin)
                                   ? "; the least margin to the next best alignment is " +
                                         format_number(tally.least_margin, 2) + " ms"
                                   : "";
    const std::string sure = std::to_string(tally.uncertain_runs) + " of its " +
                             std::to_string(tally.runs_total) + " loss runs could as well lie one place over" +
                             margin;
    // The alignment is kept only where the tally shows that the times support it; otherwise D is
    // withheld and a note says why.
    if (!alignment_supported(tally)) {
        m.alignment = Alignment::none;
        m.notes.push_back(
            "Not every datagram sent arrived, the datagrams carry no sequence numbers, and the times "
            "do not tell which ones arrived: in the best alignment of arrivals with sends, " + sure +
            ". This is what a bottleneck that paces the arrivals whatever was sent, or a delay that "
            "swings by more than the send spacing, looks like. No delay variation is given rather "
            "than one built on a guess.");
        return true;
    }
    // The alignment held: its loss runs and D are reported.
    m.has_loss_runs = true;
    m.loss_runs = std::move(tally.runs);
    fill_variation(m, variation);
    m.notes.push_back(
        "Not every datagram sent arrived" +
        std::string(trailing_lost ? "" : " (or a record is unfinished)") +
        ", and the datagrams carry no sequence numbers: which ones arrived is inferred from the "
        "times, as the matching of arrivals with sends whose implied one-way delay changes least "
        "(no reordering assumed). D, jitter, IPDV and PDV follow that alignment; " + sure + ".");
    return true;
}

// Why a span of `ticks` gives no rate: the clock's one tick is more than
// 10 % of it.
std::string too_short(const char* what, std::uint64_t ticks, std::uint32_t ticks_per_ms) {
    // Ticks of a clock of 1 per millisecond read as ms, and any other as us.
    return std::string(what) + " " + std::to_string(ticks) + (ticks_per_ms == 1 ? " ms" : " us") +
           ": too short to time to within 10 % with a clock of whole " +
           (ticks_per_ms == 1 ? "milliseconds" : "microseconds");
}

// The spacing summary is taken from every record; the payload size, the rates and the reasons a
// rate is missing only from a complete one.
SideFigures side_figures(const LogRecord& record, const Histogram& counts, std::uint32_t ticks_per_ms) {
    SideFigures side;
    side.spacing = summarize(counts);
    if (!record.complete()) return side;
    if (record.datagrams > 0) {
        side.has_payload_size = true;
        side.payload_size = static_cast<double>(record.bytes) / static_cast<double>(record.datagrams);
    }
    const double ticks_per_s = 1000.0 * ticks_per_ms;
    // elapsed_ms is in the record's ticks. Example: 2000 ticks at 1 per millisecond are 2 s, so
    // 1000 datagrams of 1,000,000 bytes give 500 datagrams/s, 4,000,000 bits/s, and 4,224,000 IP
    // bits/s.
    if (record.elapsed_ms >= least_rate_ticks) {
        const double seconds = static_cast<double>(record.elapsed_ms) / ticks_per_s;
        side.has_rate = true;
        side.rate_source = RateSource::record;
        side.datagrams_per_s = static_cast<double>(record.datagrams) / seconds;
        side.bits_per_s = static_cast<double>(record.bytes) * 8.0 / seconds;
        side.ip_bits_per_s =
            (static_cast<double>(record.bytes) + ip_udp_header_bytes * static_cast<double>(record.datagrams)) *
            8.0 / seconds;
    } else {
        side.rate_reason = too_short("elapsed", record.elapsed_ms, ticks_per_ms);
    }
    // The sender's first delay runs from its start mark, not from a send.
    const bool sender = is_sender(record.kind);
    // n sends leave n - 1 spacings after the start-mark delay; a receiver's n delays are n
    // spacings already. Example: 999 arrival delays summing to 1998 ms give 999 / 1.998 s = 500
    // datagrams/s.
    const std::uint64_t intervals = sender ? (record.delay_count > 0 ? record.delay_count - 1 : 0) : record.delay_count;
    const std::uint64_t span = sender && record.delay_count > 0 ? record.delay_sum - record.first_delay : record.delay_sum;
    // The bit rate of the stream needs the payload size, so a record without one gets no stream
    // rate either.
    if (intervals == 0 || !side.has_payload_size) {
        side.stream_rate_reason = "fewer than two datagrams";
    } else if (span < least_rate_ticks) {
        side.stream_rate_reason = too_short("from the first datagram to the last", span, ticks_per_ms);
    } else {
        const double seconds = static_cast<double>(span) / ticks_per_s;
        side.has_stream_rate = true;
        side.stream_rate_source = RateSource::record;
        side.stream_datagrams_per_s = static_cast<double>(intervals) / seconds;
        side.stream_bits_per_s = static_cast<double>(intervals) * side.payload_size * 8.0 / seconds;
    }
    return side;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls last. Example: 1970-01-01 gives y =
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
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
    // Fields stand at fixed places: month at 4, day at 8, hour at 11, minute at 14, second at 17,
    // year at 20. atoi skips leading spaces, so a day padded with a space reads; a text shorter
    // than 24 or with no known month gives false.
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

// A log record's name, the path and the record's index.
std::string record_name(const std::string& path, const LogRecord& record) {
    return path + " record " + std::to_string(record.index);
}


// The median of the sender's spacing without its first delay, which runs
// from the start mark rather than from a send.
double sender_median(const LogRecord& sender, const Histogram& counts) {
    // With fewer than two delays there is no first delay to leave out, and the median of every
    // count is taken.
    if (sender.delay_count < 2) return summarize(counts).median;
    Histogram spacing = counts;
    add(spacing, sender.first_delay);  // makes sure it has a place, then takes two away
    // Unsigned, so a value below base wraps to a large number and goes to the sparse branch.
    const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(sender.first_delay) - spacing.base);
    if (at < spacing.dense.size()) {
        spacing.dense[at] -= 2;
    } else {
        spacing.sparse[sender.first_delay] -= 2;
        if (spacing.sparse[sender.first_delay] == 0) spacing.sparse.erase(sender.first_delay);
    }
    // The count falls by the 2 taken away: with the one added, one occurrence of the first delay
    // is gone.
    spacing.count -= 2;
    return summarize(spacing).median;
}

// Loss, the alignment the two records allow, and the notes that explain
// them; D itself comes from the reading.
void judge(Measurement& m, const Histogram& sent_counts) {
    // Damage or an unfinished run is noted for each side; traces (ticks other than 1 per ms) are
    // named by path alone, log records by path and index.
    const LogRecord& sender = m.sender;
    const LogRecord& receiver = m.receiver;
    for (const LogRecord* record : {&sender, &receiver}) {
        const bool is_send = record == &sender;
        const std::string& path = is_send ? m.sender_path : m.receiver_path;
        const std::string name = m.ticks_per_ms != 1 ? path : record_name(path, *record);
        if (record->damaged)
            m.notes.push_back("The " + std::string(is_send ? "sender's" : "receiver's") + " record (" +
                              name + ") is damaged: " + record->damage +
                              ". Only what it holds before that point is reported.");
        else if (!record->complete())
            m.notes.push_back("The " + std::string(is_send ? "sender's" : "receiver's") + " record (" +
                              name +
                              ") is unfinished: its run failed or was interrupted, so it has no "
                              "summary and only the delays it holds are reported.");
    }

    // Loss needs both summaries. Example: 1000 sent and 990 received give 10 lost, 1 %.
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
    //
    const bool aligned = m.loss_known && !m.more_received && m.lost == 0 &&
                         receiver.delay_count + 1 == sender.delay_count;
    // The cases are tried in order: too few arrivals rules out D even where the counts would line
    // up.
    if (receiver.delay_count == 0) {
        m.alignment = Alignment::none;
        m.notes.push_back("Fewer than two datagrams arrived: there is no arrival spacing, so no "
                          "delay variation.");
    } else if (aligned) {
        m.alignment = Alignment::exact;
        m.has_loss_runs = true;
    } else if (sender.delay_count == 0) {
        m.alignment = Alignment::none;
        m.notes.push_back("The sender's record holds no delay value: there is no send spacing "
                          "to compare the arrivals with.");
    } else if (m.more_received || receiver.delay_count + 1 > sender.delay_count) {
        m.alignment = Alignment::none;
        m.notes.push_back("More datagrams arrived than the sender's record holds sends, so the "
                          "arrivals are no subsequence of the sends: no delay variation is given.");
    } else {
        // The second reading (read_aligned) decides whether the times
        // support the alignment it infers.
        m.alignment = Alignment::inferred;
        // The sender's usual spacing without the start-mark delay, given to the aligner by
        // read_aligned.
        m.reference_spacing = sender_median(sender, sent_counts);
    }

    // pulsehub takes its start mark before its socket exists in upload mode,
    // so its elapsed time holds all the waiting for the client.
    if (receiver.kind == LogKind::server_upload && receiver.complete())
        m.notes.push_back("The receiver's elapsed time runs from pulsehub's own start and "
                          "includes its wait for the first datagram, so its rate is a lower "
                          "bound for the stream's.");

    // Only when both begin times parse; a gap beyond five minutes is noted, in either direction.
    long long send_begin = 0, receive_begin = 0;
    if (time_text_seconds(sender.begin_time, send_begin) &&
        time_text_seconds(receiver.begin_time, receive_begin) &&
        std::llabs(send_begin - receive_begin) > 300)
        m.notes.push_back("The two records began " +
                          std::to_string(std::llabs(send_begin - receive_begin)) +
                          " s apart by their clocks: they may not belong to one measurement.");
}

// The first reading of a pair, from whatever the sources are.
Measurement measure_sources(Source& sent, Source& received, const LogRecord* sender_done,
                            const LogRecord* receiver_done, LogFile* sender_log, LogFile* receiver_log,
                            const std::string& sender_path, const std::string& receiver_path) {
    // The first reading of a pair: the counts of both sides and D of the exact pairing, kept only
    // if judge finds the alignment exact.
    Histogram sent_counts, received_counts;
    Variation variation;
    read_exact(sent, received, sent_counts, received_counts, variation);
    Measurement m;
    m.sender_path = sender_path;
    m.receiver_path = receiver_path;
    // The records counted into are finished before they are copied, so the measurement holds their
    // final state.
    if (sender_log != nullptr) finish_record(*sender_log, *sent.record);
    if (receiver_log != nullptr) finish_record(*receiver_log, *received.record);
    if (sent.trace != nullptr) finish_trace(*sent.trace, *sent.record);
    if (received.trace != nullptr) finish_trace(*received.trace, *received.record);
    // A trace's times are microseconds: 1000 ticks per millisecond.
    if (sent.trace != nullptr) m.ticks_per_ms = 1000;
    // A record the caller already holds (from memory or an earlier reading) is the one reported;
    // otherwise the one this reading counted into.
    m.sender = sender_done != nullptr ? *sender_done : *sent.record;
    m.receiver = receiver_done != nullptr ? *receiver_done : *received.record;
    m.direction = direction_of(m.sender.kind);
    m.sent = side_figures(m.sender, sent_counts, m.ticks_per_ms);
    m.received = side_figures(m.receiver, received_counts, m.ticks_per_ms);
    judge(m, sent_counts);
    if (m.alignment == Alignment::exact) fill_variation(m, variation);
    return m;
}

}  // namespace

// Counts a value, widening the dense window to take it in or, when that window would pass
// dense_limit, keeping it in the sparse map.
void add_far(Histogram& h, std::int64_t value) {
    ++h.count;
    // The first value opens a window of 64 with the value at slot 32.
    if (h.dense.empty()) {
        h.base = value - 32;
        h.dense.assign(64, 0);
        ++h.dense[32];
        return;
    }
    const std::int64_t low = h.base, high = h.base + static_cast<std::int64_t>(h.dense.size());
    const std::int64_t new_low = std::min(low, value), new_high = std::max(high, value + 1);
    const std::uint64_t span = static_cast<std::uint64_t>(new_high - new_low);
    if (span > Histogram::dense_limit) {
        ++h.sparse[value];
        return;
    }
    // The window grows to the new span or twice its size, whichever is more, capped at
    // dense_limit. Example: base 100, size 64, value 90: span 74, size 128, base 164 - 128 = 36,
    // old counts at slot 64 and 90 at slot 54.
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(Histogram::dense_limit, std::max<std::uint64_t>(span, 2 * h.dense.size())));
    // Growing downward keeps the old high end; growing upward keeps the old base. Either way the
    // value falls inside, as the size is at least the span.
    const std::int64_t new_base = value < low ? high - static_cast<std::int64_t>(size) : low;
    std::vector<std::uint64_t> grown(size, 0);
    std::copy(h.dense.begin(), h.dense.end(), grown.begin() + (low - new_base));
    h.dense.swap(grown);
    h.base = new_base;
    // Far values counted before may now lie inside.
    for (auto it = h.sparse.begin(); it != h.sparse.end();) {
        const std::uint64_t at = static_cast<std::uint64_t>(it->first - h.base);
        if (at < h.dense.size()) {
            h.dense[at] += it->second;
            it = h.sparse.erase(it);
        } else {
            ++it;
        }
    }
    ++h.dense[static_cast<std::size_t>(value - h.base)];
}

// Figures from counts, in `unit` per counted value (0.5 for half milliseconds). The first value
// visited is taken as the least and the last as the greatest, so this relies on for_each_count
// going in rising order.
Summary summarize(const Histogram& h, double unit) {
    Summary s;
    s.count = h.count;
    if (h.count == 0) return s;
    bool first = true;
    // Sums of value times count in long double, which has more room than a double for a billion
    // counts.
    long double sum = 0;
    for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
        if (first) s.min = static_cast<double>(v);
        first = false;
        s.max = static_cast<double>(v);
        sum += static_cast<long double>(v) * static_cast<long double>(n);
    });
    const long double mean = sum / static_cast<long double>(h.count);
    long double squares = 0;
    for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
        const long double deviation = static_cast<long double>(v) - mean;
        squares += deviation * deviation * static_cast<long double>(n);
    });
    s.mean = static_cast<double>(mean);
    s.stddev = static_cast<double>(std::sqrt(squares / static_cast<long double>(h.count)));
    // Ranks as the interpolated percentiles need them, found in one walk.
    const double ps[] = {50, 95, 99};
    double* outs[] = {&s.median, &s.p95, &s.p99};
    // One walk per percentile finds the values at the rank below and at the next. Example: counts
    // {1: 2, 3: 1, 7: 1} with p95 give rank 2.85, low 3, high 7, so 3 + 0.85 * 4 = 6.4.
    for (int i = 0; i < 3; ++i) {
        const double rank = ps[i] / 100.0 * static_cast<double>(h.count - 1);
        const std::uint64_t below = static_cast<std::uint64_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below);
        double low = 0, high = 0;
        std::uint64_t seen = 0;
        bool have_low = false, have_high = false;
        for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
            if (have_high) return;
            seen += n;
            if (!have_low && seen > below) {
                low = static_cast<double>(v);
                have_low = true;
            }
            if (have_low && seen > below + 1) {
                high = static_cast<double>(v);
                have_high = true;
            }
        });
        // When the rank below is the last, there is no next value, and the greatest stands in.
        if (!have_high) high = s.max;
        *outs[i] = fraction == 0 ? low : low + fraction * (high - low);
    }
    // Scaled last, so the walks above work in whole counted values.
    s.min *= unit;
    s.max *= unit;
    s.mean *= unit;
    s.stddev *= unit;
    s.median *= unit;
    s.p95 *= unit;
    s.p99 *= unit;
    return s;
}

void percentiles(std::vector<double>& values, std::initializer_list<double> ps, double* out) {
    // The range is found from the values, so half-step values are counted rather than selected.
    ranked_values(values, value_range(values), ps, out);
}

double percentile(std::vector<double>& values, double p) {
    double result = 0;
    percentiles(values, {p}, &result);
    return result;
}

Summary summarize(std::vector<double>& values) { return summarize_values(values); }

// The record read is both what the reading counts into and what the measurement reports.
Measurement measure_records(LogFile& sender_log, LogRecord& sender, LogFile& receiver_log,
                            LogRecord& receiver) {
    const std::unique_ptr<Source> sent = std::make_unique<Source>();
    const std::unique_ptr<Source> received = std::make_unique<Source>();
    sent->log = &sender_log;
    sent->record = &sender;
    received->log = &receiver_log;
    received->record = &receiver;
    Measurement m = measure_sources(*sent, *received, nullptr, nullptr, &sender_log, &receiver_log,
                                    sender_log.name, receiver_log.name);
    return m;
}

// Settled unless the alignment is an inference that read_aligned has not yet judged.
bool alignment_settled(const Measurement& m) {
    return m.alignment != Alignment::inferred || m.inference_done;
}

namespace {

// A source that reads its delays from `log`, counting into `scratch`.
std::unique_ptr<Source> file_source(LogFile& log, LogRecord& scratch) {
    // `scratch` takes the counts of this reading, so the record the measurement holds is left as
    // it is.
    std::unique_ptr<Source> source = std::make_unique<Source>();
    source->log = &log;
    source->record = &scratch;
    return source;
}

// One more reading of a pair from the files, with read_rows or
// read_aligned as its alignment asks.
bool reread_pair(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs) {
    // Both logs are repositioned at the measurement's records first; failing that, nothing is
    // read.
    if (!reread_delays(sender_log, m.sender) || !reread_delays(receiver_log, m.receiver)) return false;
    LogRecord sender_scratch, receiver_scratch;
    const std::unique_ptr<Source> sent = file_source(sender_log, sender_scratch);
    const std::unique_ptr<Source> received = file_source(receiver_log, receiver_scratch);
    // read_aligned on an unjudged alignment judges it; on a judged one it repeats the matching for
    // rows and picture.
    if (m.alignment == Alignment::inferred) read_aligned(*sent, *received, m, outputs);
    else read_rows(*sent, *received, m, outputs);
    finish_record(sender_log, sender_scratch);
    finish_record(receiver_log, receiver_scratch);
    // Success is a log with no error after the reading.
    return sender_log.error.empty() && receiver_log.error.empty();
}

}  // namespace

// Reads a pair again for its rows and picture, settling an inferred alignment first when that is
// still open.
bool measure_again(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs) {
    // An inferred alignment is settled first: whether it holds decides what
    // the rows and the picture show.
    if (!alignment_settled(m)) {
        PairOutputs none;
        if (!reread_pair(sender_log, receiver_log, m, none)) return false;
        // With no rows or picture wanted, the settling reading is all that is needed.
        if (outputs.csv == nullptr && !outputs.picture) return true;
    }
    return reread_pair(sender_log, receiver_log, m, outputs);
}

// Fills only the rates the logs lack, taking them from the traces' measurement.
void take_rates_from_traces(Measurement& logs, const Measurement& traces) {
    for (const auto& [side, record, traced, trace_record] :
         {std::tuple{&logs.sent, &logs.sender, &traces.sent, &traces.sender},
          std::tuple{&logs.received, &logs.receiver, &traces.received, &traces.receiver}}) {
        // Only the same run: a trace holds its program's latest run alone.
        if (!record->complete() || !trace_record->complete() || record->datagrams != trace_record->datagrams ||
            record->bytes != trace_record->bytes)
            continue;
        // A rate the log already gives is kept; the source records which one was used.
        if (!side->has_rate && traced->has_rate) {
            side->has_rate = true;
            side->rate_source = RateSource::trace;
            side->datagrams_per_s = traced->datagrams_per_s;
            side->bits_per_s = traced->bits_per_s;
            side->ip_bits_per_s = traced->ip_bits_per_s;
        }
        if (!side->has_stream_rate && traced->has_stream_rate) {
            side->has_stream_rate = true;
            side->stream_rate_source = RateSource::trace;
            side->stream_datagrams_per_s = traced->stream_datagrams_per_s;
            side->stream_bits_per_s = traced->stream_bits_per_s;
        }
    }
}

// Measures two records held in memory: their delay totals are worked out here from their delays,
// as a file's reading would count them.
Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path) {
    const std::unique_ptr<Source> sent = std::make_unique<Source>();
    const std::unique_ptr<Source> received = std::make_unique<Source>();
    for (LogRecord* record : {&sender, &receiver}) {
        record->delay_count = record->delays.size();
        record->first_delay = record->delays.empty() ? 0 : record->delays[0];
        record->delay_sum = 0;
        for (const std::uint32_t v : record->delays) record->delay_sum += v;
    }
    // The reading counts into copies, while the originals with their totals are the records the
    // measurement reports.
    LogRecord sender_counted = sender, receiver_counted = receiver;
    sent->values = &sender.delays;
    sent->record = &sender_counted;
    received->values = &receiver.delays;
    received->record = &receiver_counted;
    Measurement m = measure_sources(*sent, *received, &sender, &receiver, nullptr, nullptr, sender_path,
                                    receiver_path);
    // An inference is judged by one more pass over the same vectors; values sources need no
    // record.
    if (!alignment_settled(m)) {
        const std::unique_ptr<Source> again_sent = std::make_unique<Source>();
        const std::unique_ptr<Source> again_received = std::make_unique<Source>();
        again_sent->values = &sender.delays;
        again_received->values = &receiver.delays;
        PairOutputs none;
        read_aligned(*again_sent, *again_received, m, none);
    }
    return m;
}

// Measures a pair read before out of step. On a failed repositioning the measurement is left
// empty, and the caller finds the error on the logs.
Measurement measure_read_before(LogFile& sender_log, const LogRecord& sender, LogFile& receiver_log,
                                const LogRecord& receiver) {
    Measurement m;
    if (!reread_delays(sender_log, sender) || !reread_delays(receiver_log, receiver)) return m;
    LogRecord sender_scratch, receiver_scratch;
    const std::unique_ptr<Source> sent = file_source(sender_log, sender_scratch);
    const std::unique_ptr<Source> received = file_source(receiver_log, receiver_scratch);
    m = measure_sources(*sent, *received, &sender, &receiver, &sender_log, &receiver_log, sender_log.name,
                        receiver_log.name);
    return m;
}

namespace {

// A log's kind in words: program, direction and role.
std::string kind_phrase(LogKind kind) {
    return std::string(program_name(kind)) + " " + direction_name(direction_of(kind)) + " " +
           role_name(kind);
}

// Example: a file of 3 records asked for record 5 gives "...: holds 3 records; there is no record
// 5".
std::string no_record(const LogFile& log, std::int64_t which) {
    return log.name + ": holds " + std::to_string(log.record_count) +
           (log.record_count == 1 ? " record" : " records") + "; there is no record " +
           std::to_string(which);
}

}  // namespace

// Pairs the sender's log with the receiver's, whichever order they are given in, and appends the
// measurements asked for to `out`; on failure `error` holds one line and nothing is appended.
bool report_logs(LogFile& first, LogFile& second, PairRequest& request,
                 std::vector<Measurement>& out, std::string& error) {
    LogRecord a, b;
    NextRecord next_a = next_record(first, a);
    NextRecord next_b = next_record(second, b);
    // When both fail, both messages go on one line.
    if (next_a == NextRecord::failed || next_b == NextRecord::failed) {
        error = next_a == NextRecord::failed ? first.error : second.error;
        // One line: the message may go to a terminal whole.
        if (next_a == NextRecord::failed && next_b == NextRecord::failed) error += "; " + second.error;
        return false;
    }
    if (next_a == NextRecord::end || next_b == NextRecord::end) {
        error = (next_a == NextRecord::end ? first.name : second.name) + ": holds no record (the file is empty)";
        return false;
    }
    // Both logs must be of one direction and play opposite roles.
    if (is_sender(first.kind) == is_sender(second.kind) ||
        direction_of(first.kind) != direction_of(second.kind)) {
        error = first.name + " is a " + kind_phrase(first.kind) + " log and " + second.name + " is a " +
                kind_phrase(second.kind) +
                " log: a measurement pairs the sender's log with the receiver's log of the same "
                "direction (serverlogdown.txt with clientlogdown.txt, clientlogup.txt with "
                "serverlogup.txt)";
        return false;
    }
    const bool first_sends = is_sender(first.kind);
    LogFile& sender_log = first_sends ? first : second;
    LogFile& receiver_log = first_sends ? second : first;
    NextRecord& next_s = first_sends ? next_a : next_b;
    NextRecord& next_r = first_sends ? next_b : next_a;
    LogRecord& s = first_sends ? a : b;
    LogRecord& r = first_sends ? b : a;

    // Record i of the one file with record i of the other, side by side, as
    // long as both have one: one reading for the usual case of two files
    // with as many records each. The figures of the last few pairs are kept
    // until it is known which of them was asked for.
    const bool every = request.record == 0;
    // A record of 0 asks for every pair and a negative one for the |record|-th from the end, so
    // that many of the last pairs are kept; a positive one keeps only the pair of that index.
    const std::size_t keep = request.record < 0 ? static_cast<std::size_t>(-request.record) : 1;
    std::vector<Measurement> kept;
    std::vector<LogRecord> sent_records, received_records;
    while (next_s == NextRecord::record && next_r == NextRecord::record) {
        Measurement m = measure_records(sender_log, s, receiver_log, r);
        sent_records.push_back(m.sender);
        received_records.push_back(m.receiver);
        // Example: with record -2 and five records in each file, pairs 4 and 5 are kept, and 4 is
        // chosen below.
        if (every || request.record < 0 || m.sender.index == static_cast<std::uint64_t>(request.record)) {
            if (!every && kept.size() == keep) kept.erase(kept.begin());
            kept.push_back(std::move(m));
        }
        next_s = next_record(sender_log, s);
        next_r = next_record(receiver_log, r);
    }
    // The rest of the longer file.
    for (auto [next, log, record, records] :
         {std::tuple{&next_s, &sender_log, &s, &sent_records},
          std::tuple{&next_r, &receiver_log, &r, &received_records}}) {
        // Records past the shorter file are finished and kept, so that one asked for from the end
        // can still be measured.
        while (*next == NextRecord::record) {
            finish_record(*log, *record);
            records->push_back(*record);
            *next = next_record(*log, *record);
        }
    }
    for (const LogFile* log : {&sender_log, &receiver_log})
        if (!log->error.empty()) {
            error = log->error;
            return false;
        }

    std::vector<Measurement> chosen;
    if (every) {
        chosen = std::move(kept);
    } else {
        const std::uint64_t ns = sent_records.size(), nr = received_records.size();
        const std::uint64_t back = static_cast<std::uint64_t>(request.record < 0 ? -request.record : 0);
        for (const auto& [log, n] : {std::pair{&sender_log, ns}, std::pair{&receiver_log, nr}}) {
            // The record asked for must exist in each file: a positive one within its count, one
            // from the end no further back than its count.
            if (request.record > 0 ? static_cast<std::uint64_t>(request.record) > n : back > n) {
                error = no_record(*log, request.record);
                return false;
            }
        }
        // Counted from the end, each file has its own index. Example: 5 sender records and 3
        // receiver records with record -1 give 5 and 3.
        const std::uint64_t is = request.record > 0 ? static_cast<std::uint64_t>(request.record) : ns - back + 1;
        const std::uint64_t ir = request.record > 0 ? static_cast<std::uint64_t>(request.record) : nr - back + 1;
        Measurement m;
        bool found = false;
        // A kept pair matches only if both indices agree, which holds only where the two files
        // were read side by side at those indices.
        for (Measurement& candidate : kept)
            if (candidate.sender.index == is && candidate.receiver.index == ir) {
                m = std::move(candidate);
                found = true;
            }
        if (!found) {
            // The files hold different numbers of records: the pair asked
            // for was not read side by side, and is read again now.
            m = measure_read_before(sender_log, sent_records[is - 1], receiver_log, received_records[ir - 1]);
            if (!sender_log.error.empty() || !receiver_log.error.empty()) {
                error = !sender_log.error.empty() ? sender_log.error : receiver_log.error;
                return false;
            }
        }
        chosen.push_back(std::move(m));
    }
    PairOutputs& outputs = request.outputs;
    for (Measurement& m : chosen) {
        // A settled measurement with no rows and no picture wanted needs no further reading.
        if (alignment_settled(m) && outputs.csv == nullptr && !outputs.picture) continue;
        if (!measure_again(sender_log, receiver_log, m, outputs)) {
            error = !sender_log.error.empty() ? sender_log.error : receiver_log.error;
            return false;
        }
    }
    for (Measurement& m : chosen) out.push_back(std::move(m));
    return true;
}

// Measures a pair of traces. The first reading takes the figures; then, after a rewind of both
// traces, one reading settles an inferred alignment and another draws the picture, each only when
// needed.
bool measure_traces(TraceFile& first, TraceFile& second, bool picture, Measurement& m, std::string& error) {
    if (is_sender(first.kind) == is_sender(second.kind) ||
        direction_of(first.kind) != direction_of(second.kind)) {
        error = first.name + " is a " + kind_phrase(first.kind) + " trace and " + second.name + " is a " +
                kind_phrase(second.kind) +
                " trace: a measurement pairs the sender's trace with the receiver's trace of the same "
                "direction";
        return false;
    }
    TraceFile& sender = is_sender(first.kind) ? first : second;
    TraceFile& receiver = is_sender(first.kind) ? second : first;
    LogRecord sent_record, received_record;
    const std::unique_ptr<Source> sent = std::make_unique<Source>();
    const std::unique_ptr<Source> received = std::make_unique<Source>();
    sent->trace = &sender;
    sent->record = &sent_record;
    received->trace = &receiver;
    received->record = &received_record;
    m = measure_sources(*sent, *received, nullptr, nullptr, nullptr, nullptr, sender.name, receiver.name);
    // A spacing from a time before the one ahead of it was counted as 0; how often that happened
    // is noted.
    for (const TraceFile* trace : {&sender, &receiver})
        if (trace->backwards > 0)
            m.notes.push_back(std::to_string(trace->backwards) + " times of " + trace->name +
                              " lie before the one ahead of them (for the kernel's arrival stamps: "
                              "the realtime clock was set back during the run); those spacings "
                              "count as 0.");
    if (!sender.error.empty() || !receiver.error.empty()) {
        error = !sender.error.empty() ? sender.error : receiver.error;
        return false;
    }
    // As for the logs: an inferred alignment is settled by a reading of its
    // own, then the picture is drawn by another.
    PairOutputs outputs;
    outputs.picture = picture;
    PairOutputs none;
    for (PairOutputs* pass : {&none, &outputs}) {
        // The settling pass is skipped when the alignment is already settled, and the picture pass
        // when no picture is wanted.
        if (pass == &none ? alignment_settled(m) : !picture) continue;
        if (!rewind_trace_file(sender) || !rewind_trace_file(receiver)) {
            error = !sender.error.empty() ? sender.error : receiver.error;
            return false;
        }
        LogRecord sender_scratch, receiver_scratch;
        const std::unique_ptr<Source> again_sent = std::make_unique<Source>();
        const std::unique_ptr<Source> again_received = std::make_unique<Source>();
        again_sent->trace = &sender;
        again_sent->record = &sender_scratch;
        again_received->trace = &receiver;
        again_received->record = &receiver_scratch;
        // Each pass reads into fresh scratch records, leaving the measurement's records as the
        // first reading left them.
        if (m.alignment == Alignment::inferred) read_aligned(*again_sent, *again_received, m, *pass);
        else read_rows(*again_sent, *again_received, m, *pass);
        if (!sender.error.empty() || !receiver.error.empty()) {
            error = !sender.error.empty() ? sender.error : receiver.error;
            return false;
        }
    }
    return true;
}

}  // namespace pulse::report
