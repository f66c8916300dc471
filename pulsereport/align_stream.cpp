// Stage 3, align: the per-datagram loops over a pair's two delay streams.
#include "align_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "align.h"
#include "render.h"

namespace pulse::report {

namespace {

constexpr std::size_t picture_columns = 860;

// A series over [0, span] with `columns` columns, keeping points while
// there are at most `limit` of them.
void start_series(Series& series, double span, std::uint64_t expected, std::size_t columns) {
    series.span = span > 0 ? span : 1;
    series.point_limit = 2 * columns;
    series.columns.assign(columns, Series::Column{});
    if (expected <= series.point_limit) series.points.reserve(static_cast<std::size_t>(expected));
}

void series_add(Series& series, double x, double y) {
    ++series.count;
    if (series.points.size() < series.point_limit) series.points.push_back({x, y});
    const double where = x / series.span * static_cast<double>(series.columns.size());
    std::size_t column = where <= 0 ? 0 : static_cast<std::size_t>(where);
    if (column >= series.columns.size()) column = series.columns.size() - 1;
    Series::Column& c = series.columns[column];
    if (c.count == 0 || y < c.low) c.low = y;
    if (c.count == 0 || y > c.high) c.high = y;
    c.sum += y;
    ++c.count;
}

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
        const std::int64_t whole = d_half / 2;
        if (d_half < 0) line[n++] = '-';
        n = put_decimal(line, n, static_cast<std::uint64_t>(whole < 0 ? -whole : whole));
        if (d_half % 2 != 0) {
            line[n++] = '.';
            line[n++] = '5';
        }
    }
    line[n++] = '\n';
    outputs.csv_failed = std::fwrite(line, 1, n, outputs.csv) != n;
}

void start_picture(Measurement& m) {
    PictureData& picture = m.picture;
    picture.wanted = true;
    const double sent_span = static_cast<double>(m.sender.delay_sum) -
                             (m.sender.delay_count > 0 ? m.sender.first_delay : 0);
    const double received_span = static_cast<double>(m.receiver.delay_sum);
    picture.span_ms = std::max(sent_span, received_span);
    start_series(picture.sent, picture.span_ms, m.sender.delay_count, picture_columns);
    start_series(picture.received, picture.span_ms, m.receiver.delay_count, picture_columns);
    start_series(picture.d, picture.span_ms, m.receiver.delay_count, picture_columns);
    picture.lost_per_column.assign(picture_columns, 0);
}


}  // namespace

bool pull(Source& source) {
    source.at = 0;
    if (source.values != nullptr) {
        const std::size_t left = source.values->size() - source.taken;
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

void fill_variation(Measurement& m, const Variation& v) {
    m.d_count = v.count;
    if (v.count == 0) return;
    m.jitter = v.jitter;
    m.mean_abs_d = static_cast<double>(v.sum_abs) * 0.5 / static_cast<double>(v.count);
    m.d_summary = summarize(v.d, 0.5);
    m.ipdv_p50 = m.d_summary.median;
    m.ipdv_p95 = m.d_summary.p95;
    m.ipdv_p99 = m.d_summary.p99;
    // PDV: the running sum less its least value, so the percentiles shift
    // by that least value.
    const Summary relative = summarize(v.relative, 0.5);
    m.pdv_p50 = relative.median - relative.min;
    m.pdv_p95 = relative.p95 - relative.min;
    m.pdv_p99 = relative.p99 - relative.min;
    m.percentile_bound = std::max(m.d_summary.bound, relative.bound);
}

VariationFigures variation_figures(const Variation& v) {
    VariationFigures f;
    if (v.count == 0) return f;
    f.jitter = v.jitter;
    f.mean_abs_d = static_cast<double>(v.sum_abs) * 0.5 / static_cast<double>(v.count);
    const Summary d = summarize(v.d, 0.5);
    f.ipdv_p50 = d.median;
    f.ipdv_p95 = d.p95;
    f.ipdv_p99 = d.p99;
    const Summary relative = summarize(v.relative, 0.5);
    f.pdv_p50 = relative.median - relative.min;
    f.pdv_p95 = relative.p95 - relative.min;
    f.pdv_p99 = relative.p99 - relative.min;
    return f;
}

void fill_deskewed(Measurement& m, const Variation& v) {
    if (!m.pdv_as_read) m.pdv_as_read = Measurement::Pdv{m.pdv_p50, m.pdv_p95, m.pdv_p99};
    fill_variation(m, v);
}

// Both sides' delays and the D of the exact pairing (arrival spacing k
// with send spacing k+1), as tight as reading allows: this is the loop a
// record of a billion delays goes through.
void read_exact(Source& sent, Source& received, Histogram& sent_counts, Histogram& received_counts,
                Variation& variation) {
    std::uint32_t first;
    if (next_value(sent, first)) add(sent_counts, first);  // from the start mark: no partner
    // Times from the first datagram, whose implied delay is the reference.
    std::int64_t send_time = 0;
    envelope_add(variation.envelope, 0, 0);
    for (;;) {
        if (sent.at == sent.count) pull(sent);
        if (received.at == received.count) pull(received);
        const std::size_t both = std::min(sent.count - sent.at, received.count - received.at);
        if (both == 0) break;
        const std::uint32_t* s = sent.batch + sent.at;
        const std::uint32_t* r = received.batch + received.at;
        // The envelope takes the batch in a loop of its own: the counting
        // loop then calls nothing, and keeps the histograms in registers.
        // Its sums in a copy of their own, held in registers (add_d_to).
        const std::int64_t running = variation.running;
        struct {
            std::int64_t running;
            double jitter;
            std::uint64_t sum_abs, count;
        } sums{running, variation.jitter, variation.sum_abs, variation.count};
        for (std::size_t k = 0; k < both; ++k) {
            add(sent_counts, s[k]);
            add(received_counts, r[k]);
            add_d_to(sums, variation.d, variation.relative,
                     2 * (static_cast<std::int64_t>(r[k]) - static_cast<std::int64_t>(s[k])));
        }
        variation.running = sums.running;
        variation.jitter = sums.jitter;
        variation.sum_abs = sums.sum_abs;
        variation.count = sums.count;
        if (variation.envelope_wanted) {
            // The running sum of D is the implied delay, in half ticks.
            std::int64_t implied = running;
            std::int64_t times[Source::batch_size], delays[Source::batch_size];
            for (std::size_t k = 0; k < both; ++k) {
                implied += 2 * (static_cast<std::int64_t>(r[k]) - static_cast<std::int64_t>(s[k]));
                send_time += s[k];
                times[k] = send_time;
                delays[k] = implied / 2;
            }
            envelope_add_run(variation.envelope, times, delays, both);
        }
        sent.at += both;
        received.at += both;
    }
    std::uint32_t value;
    while (next_value(sent, value)) add(sent_counts, value);
    while (next_value(received, value)) add(received_counts, value);
}

// The second reading of a pair: row by row as the CSV has them (row i
// holds send delay i, arrival delay i-1 and its D), with the alignment
// the summaries called for, the rows and the picture.
bool read_rows(Source& sent, Source& received, Measurement& m, PairOutputs& outputs) {
    Variation variation;
    const bool deskew = skew_to_take_out(m);
    std::int64_t send_clock = 0, arrival_clock = 0;
    PictureData& picture = m.picture;
    if (outputs.picture) start_picture(m);
    const std::uint64_t arrived = m.receiver.delay_line ? m.receiver.delay_count + 1 : 0;
    const char* direction = direction_name(m.direction);
    const std::size_t direction_length = std::strlen(direction);
    double sent_time = 0, received_time = 0;
    for (std::uint64_t i = 1;; ++i) {
        std::uint32_t s = 0, r = 0;
        const bool has_s = next_value(sent, s);
        const bool has_r = i >= 2 && next_value(received, r);
        if (!has_s && !has_r && i > arrived) break;
        bool has_d = false;
        std::int64_t d_half = 0;
        if (deskew && i == 1 && arrived > 0) add_deskewed(variation, 0);
        if (has_r && has_s && m.alignment == Alignment::exact) {
            d_half = 2 * (static_cast<std::int64_t>(r) - static_cast<std::int64_t>(s));
            if (deskew) {
                send_clock += s;
                arrival_clock += r;
                add_deskewed(variation, deskewed(*m.skew, send_clock, arrival_clock - send_clock));
            } else {
                add_d(variation, d_half);
            }
            has_d = true;
        }
        if (picture.wanted) {
            if (has_s) {
                add(picture.sent_counts, s);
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
    if (deskew) fill_deskewed(m, variation);
    else fill_variation(m, variation);
    return true;
}

namespace {

// One alignment's D, fed an arrival at a time: the send time it is
// matched with and its arrival time.
struct Feed {
    Variation variation;
    std::int64_t previous_delay = 0;
    bool started = false;
};

void feed(Feed& f, const ClockSkew* skew, std::int64_t send_time, std::int64_t arrival_time) {
    const std::int64_t delay = arrival_time - send_time;
    if (skew != nullptr) add_deskewed(f.variation, deskewed(*skew, send_time, delay));
    else if (f.started) add_d(f.variation, 2 * (delay - f.previous_delay));
    f.previous_delay = delay;
    f.started = true;
}

// The two neighbouring placements of the uncertain loss runs (Placements),
// read beside the best alignment. A run's margin is known only at the
// second arrival after it (as the loss tally has it), and moving it earlier
// changes the arrival before it: so each arrival waits here until the runs
// on both sides of it are judged, three arrivals at most.
struct Neighbours {
    struct Held {
        std::int64_t send_time = 0, arrival_time = 0;
        std::int64_t earlier_send = 0, later_send = 0;  // its send time under each placement
        double margin_ms = 0;
        bool run_before = false;
        std::int64_t run_first = 0, run_last = 0;  // the send times of the run before it
    };
    Held held[3];
    std::size_t count = 0;
    bool in_run = false;
    std::int64_t run_first = 0, run_last = 0;  // lost sends since the latest arrival
    Feed earlier, later;
};

void neighbours_lost(Neighbours& n, std::int64_t send_time) {
    if (!n.in_run) n.run_first = send_time;
    n.in_run = true;
    n.run_last = send_time;
}

// Judges the run before held arrival `i` by `margin_ms`: when uncertain,
// the arrival before it takes the run's last send, and arrival `i` its
// first.
void judge_run(Neighbours& n, std::size_t i, double margin_ms) {
    Neighbours::Held& h = n.held[i];
    if (!h.run_before || margin_ms >= sure_margin_ms) return;
    if (i > 0) n.held[i - 1].earlier_send = h.run_last;
    h.later_send = h.run_first;
}

void emit_held(Neighbours& n, const ClockSkew* skew) {
    const Neighbours::Held& h = n.held[0];
    feed(n.earlier, skew, h.earlier_send, h.arrival_time);
    feed(n.later, skew, h.later_send, h.arrival_time);
    n.held[0] = n.held[1];
    n.held[1] = n.held[2];
    --n.count;
}

void neighbours_arrival(Neighbours& n, const AlignedSend& e, double margin_ms, const ClockSkew* skew) {
    Neighbours::Held& h = n.held[n.count++];
    h = Neighbours::Held{e.send_time, e.arrival_time, e.send_time, e.send_time, margin_ms,
                         n.in_run,    n.run_first,    n.run_last};
    n.in_run = false;
    if (n.count >= 2) judge_run(n, n.count - 2, std::min(n.held[n.count - 2].margin_ms, margin_ms));
    if (n.count == 3) emit_held(n, skew);
}

// After the last send: the last run before an arrival is judged by the
// aligner's final margin, and so is a run after the last arrival, which
// only moves earlier (when the records are complete, so it was lost).
void neighbours_end(Neighbours& n, double final_margin_ms, bool trailing_lost, const ClockSkew* skew) {
    if (n.count > 0) {
        Neighbours::Held& last = n.held[n.count - 1];
        judge_run(n, n.count - 1, std::min(last.margin_ms, final_margin_ms));
        if (trailing_lost && n.in_run && final_margin_ms < sure_margin_ms) last.earlier_send = n.run_last;
    }
    while (n.count > 0) emit_held(n, skew);
}

// Where the aligned reading hands each send, in the sender's order: the
// loss tally, D, the picture and the CSV row.
struct AlignedOutput {
    Measurement& m;
    PairOutputs& outputs;
    LossTally tally;
    Variation variation;
    bool give_d = false;
    bool deskew = false;          // a later reading, with a skew to take out of D
    bool queue_reading = false;   // the first under a full queue's placement: it finds the skew
    bool trailing_lost = false;   // both records complete: a send after the last arrival was lost
    std::uint64_t arrivals = 0;   // in the receiver's record
    std::uint64_t arrivals_out = 0;
    const char* direction = "";
    std::size_t direction_length = 0;
    std::uint32_t first_send_delay = 0;
    std::int64_t previous_send_time = 0, previous_arrival_time = 0, previous_delay = 0;
    // The neighbouring placements, read when D is given.
    std::unique_ptr<Neighbours> neighbours = std::make_unique<Neighbours>();
};

// One send into the picture: its delay as sent and, when it arrived, as
// received with its D; when it was lost, a mark in its column.
void picture_send(AlignedOutput& o, const AlignedSend& e, std::uint32_t s, bool has_r, std::uint32_t r, bool has_d,
                  std::int64_t d_half) {
    PictureData& picture = o.m.picture;
    add(picture.sent_counts, s);
    const double x = static_cast<double>(e.send_time);
    if (e.send >= 2) series_add(picture.sent, x, s);
    if (has_r) {
        add(picture.received_counts, r);
        series_add(picture.received, static_cast<double>(e.arrival_time), r);
        if (has_d) series_add(picture.d, static_cast<double>(e.arrival_time), static_cast<double>(d_half) * 0.5);
    }
    // Sends after the last arrival of an unfinished record are not known
    // to be lost.
    if (!e.arrived && o.give_d && (o.trailing_lost || o.arrivals_out < o.arrivals)) {
        const double where = x / std::max(picture.span_ms, 1.0) * static_cast<double>(picture_columns);
        const std::size_t column =
            std::min<std::size_t>(picture_columns - 1, where <= 0 ? 0 : static_cast<std::size_t>(where));
        ++picture.lost_per_column[column];
    }
}

void give_out(AlignedOutput& o, const AlignedSend& e) {
    const std::uint32_t s =
        e.send == 1 ? o.first_send_delay : static_cast<std::uint32_t>(e.send_time - o.previous_send_time);
    o.previous_send_time = e.send_time;
    tally_send(o.tally, e);
    if (o.give_d) {
        const ClockSkew* skew = o.deskew ? &*o.m.skew : nullptr;
        if (e.arrived) neighbours_arrival(*o.neighbours, e, e.margin / o.m.ticks_per_ms, skew);
        else neighbours_lost(*o.neighbours, e.send_time);
    }
    bool has_r = false, has_d = false;
    std::uint32_t r = 0;
    std::int64_t d_half = 0;
    if (e.arrived) {
        ++o.arrivals_out;
        const std::int64_t delay = e.arrival_time - e.send_time;
        if (!o.m.confidence || o.queue_reading) envelope_add(o.variation.envelope, e.send_time, delay);
        if (o.deskew && o.give_d) add_deskewed(o.variation, deskewed(*o.m.skew, e.send_time, delay));
        if (e.arrival >= 2) {
            has_r = true;
            r = static_cast<std::uint32_t>(e.arrival_time - o.previous_arrival_time);
            if (o.give_d) {
                has_d = true;
                d_half = 2 * (delay - o.previous_delay);
                if (!o.deskew) add_d(o.variation, d_half);
            }
        }
        o.previous_arrival_time = e.arrival_time;
        o.previous_delay = delay;
    }
    if (o.m.picture.wanted) picture_send(o, e, s, has_r, r, has_d, d_half);
    write_row(o.outputs, o.direction, o.direction_length, e.send, true, s, has_r, r, has_d, d_half);
}

// Feeds the aligner the sends and arrivals it asks for, in turn, and hands
// on every send it has placed. False when a record gave fewer values than
// it counts.
bool feed_aligner(Aligner& a, Source& sent, Source& received, AlignedOutput& o) {
    std::int64_t send_clock = 0, arrival_clock = 0;
    std::uint64_t sends_fed = 0, arrivals_fed = 0;
    AlignedSend e;
    for (;;) {
        if (align_wants_arrival(a)) {
            std::uint32_t r = 0;
            if (arrivals_fed > 0 && !next_value(received, r)) return false;
            arrival_clock += r;
            ++arrivals_fed;
            align_arrival(a, arrival_clock);
        } else if (align_wants_send(a)) {
            std::uint32_t s = 0;
            if (!next_value(sent, s)) return false;
            if (sends_fed == 0) o.first_send_delay = s;
            else send_clock += s;
            ++sends_fed;
            align_send(a, send_clock);
        } else {
            return true;
        }
        while (align_next(a, e)) give_out(o, e);
    }
}

// The neighbouring placements' figures, when some loss run's place is not
// sure; none otherwise, so that their figures stand alone.
void fill_placements(Measurement& m, const AlignedOutput& o) {
    if (o.tally.uncertain_runs == 0) {
        m.placements.reset();
        return;
    }
    if (!m.placements) m.placements.emplace();
    m.placements->earlier = variation_figures(o.neighbours->earlier.variation);
    m.placements->later = variation_figures(o.neighbours->later.variation);
}

// PDV p95 - p50 over the best alignment and the other placements read.
std::pair<double, double> spread_range(const Measurement& m) {
    double low = m.pdv_p95 - m.pdv_p50, high = low;
    if (!m.placements) return {low, high};
    std::vector<VariationFigures> all = m.placements->leaning;
    all.push_back(m.placements->earlier);
    all.push_back(m.placements->later);
    for (const VariationFigures& f : all) {
        low = std::min(low, f.pdv_p95 - f.pdv_p50);
        high = std::max(high, f.pdv_p95 - f.pdv_p50);
    }
    return {low, high};
}

// Once every reading is in: a range of PDV p95 - p50 wider than the
// figure itself tells nothing, and the alignment gives none.
void judge_range(Measurement& m) {
    const auto [low, high] = spread_range(m);
    if (high - low <= m.pdv_p95 - m.pdv_p50) return;
    const double ms = 1.0 / m.ticks_per_ms;
    m.alignment = Alignment::none;
    std::erase_if(m.notes, [](const Note& n) { return std::holds_alternative<notes::AlignmentInferred>(n); });
    m.notes.push_back(notes::AlignmentUnsupported{*m.confidence, std::pair{low * ms, high * ms}});
    m.d_count = 0;
    m.d_summary = Summary{};
    m.jitter = m.mean_abs_d = 0;
    m.ipdv_p50 = m.ipdv_p95 = m.ipdv_p99 = m.pdv_p50 = m.pdv_p95 = m.pdv_p99 = 0;
    m.placements.reset();
    m.loss_runs.reset();
    m.skew.reset();
    m.pdv_as_read.reset();
}

// The implied delay of the last arrival matched with the last send, in the
// aligner's ticks (each side's clock from its first datagram). Behind a
// bottleneck that drops, the queue is full when the stream ends, and the
// last datagram sent is as likely to arrive as any.
std::int64_t end_delay(const Measurement& m) {
    const std::int64_t sent = static_cast<std::int64_t>(m.sender.delay_sum) -
                              (m.sender.delay_count > 0 ? static_cast<std::int64_t>(m.sender.first_delay) : 0);
    return static_cast<std::int64_t>(m.receiver.delay_sum) - sent;
}

// The least share of the sends lost for a full queue's placement. Where
// only a few percent are lost, the queue fills over hundreds of datagrams,
// and the slow rise lets the losses lie tens of sends apart for the same
// cost: through 1550 kbit/s, 2 % and 3 % lost gave PDV p95 - p50 17 ms
// against a captured 16 in one run and 11 against 3.5 in the next, where
// 11 % to 38 % lost gave it within 0.6 ms in six runs out of six.
constexpr double least_share_full_queue = 0.08;

// The least share of the sends lost for which many uncertain loss runs
// still give figures, as ranges. A fifth was not enough: through a token
// bucket that dropped 20 % of a stream, the alignment gave PDV p95 - p50
// 5.2 ms where the capture showed 2.6.
constexpr double least_share_ranged = 0.3;

// The first reading's verdict on the alignment: it holds, or it cannot be
// made, or the times do not support it. Where many runs could as well lie
// one place over, the figures are still given as ranges over those
// placements when they agree well enough: a queue that drops keeps the
// delay of what it lets through within what it holds, wherever the losses
// fell. Only a range of PDV p95 - p50 wider than the figure itself says
// nothing.
void judge_alignment(Aligner& a, AlignedOutput& o, bool short_read) {
    Measurement& m = o.m;
    const notes::Confidence confidence{o.tally.uncertain_runs, o.tally.runs_total, o.tally.least_margin,
                                       o.tally.least_margin_bounded};
    m.confidence = confidence;
    if (align_failed(a) || short_read) {
        m.alignment = Alignment::none;
        m.notes.push_back(notes::AlignmentImpossible{short_read, align_sends_held});
        return;
    }
    const bool supported = alignment_supported(o.tally);
    // Many uncertain runs where little was lost: a queue that fills slowly
    // lets the alignment move the first losses well ahead of where they
    // were and flatten the rise, by more than any nearby placement shows.
    // Only where much is lost (least_share_ranged) does the queue fill
    // within a few datagrams.
    // A quarter of the runs uncertain is the bottleneck's mark even where
    // they are few per arrival.
    const bool paced = !supported || o.tally.uncertain_runs * 4 >= o.tally.runs_total;
    // Behind such a bottleneck, with both records complete, the losses are
    // placed where a full queue drops them: the queue reading replaces this
    // one's figures, and two more lean it each way before the range is
    // judged (judge_range). A queue that holds less than two spacings at
    // the end (one that drained, or no queue at all) tells nothing of where
    // it dropped.
    const double sends = static_cast<double>(o.tally.lost + o.tally.arrivals);
    if (paced && o.tally.uncertain_runs > 1 && o.trailing_lost &&
        static_cast<double>(o.tally.lost) >= least_share_full_queue * sends &&
        static_cast<double>(end_delay(m)) >= 2 * m.reference_spacing) {
        m.alignment = Alignment::inferred;
        m.full_queue = true;
        m.leaning_due = 3;
        m.notes.push_back(notes::AlignmentInferred{!o.trailing_lost, confidence, true, true});
        return;
    }
    if (paced && o.tally.uncertain_runs > 1 &&
        static_cast<double>(o.tally.lost) < least_share_ranged * static_cast<double>(o.tally.lost + o.tally.arrivals)) {
        m.alignment = Alignment::none;
        m.notes.push_back(notes::AlignmentUnsupported{confidence, std::nullopt});
        return;
    }
    fill_variation(m, o.variation);
    fill_placements(m, o);
    // Two more readings lean the alignment each way before the range is
    // judged (judge_range).
    if (!supported) m.leaning_due = 2;
    m.loss_runs = std::move(o.tally.runs);
    m.skew = fit_skew(o.variation.envelope, m.ticks_per_ms);
    m.notes.push_back(notes::AlignmentInferred{!o.trailing_lost, confidence, o.tally.uncertain_runs > 0});
}

}  // namespace

// The reading of a pair whose alignment is inferred: both records are fed
// to the aligner as it asks, and its sends come out in the sender's order,
// each with the arrival it was matched with, if any. Row j of the CSV
// holds send j's delay and, when it arrived, its arrival delay and D.
// The first call decides whether the alignment holds (Measurement::confidence);
// a later one (for the rows and the picture) repeats the same matching.
bool read_aligned(Source& sent, Source& received, Measurement& m, PairOutputs& outputs) {
    const std::unique_ptr<Aligner> aligner = std::make_unique<Aligner>();
    Aligner& a = *aligner;
    AlignedOutput o{m, outputs, {}, {}};
    o.arrivals = m.receiver.delay_line ? m.receiver.delay_count + 1 : 0;
    o.trailing_lost = m.sender.complete() && m.receiver.complete();
    align_start(a, m.sender.delay_count, o.arrivals, m.ticks_per_ms, m.reference_spacing);
    // A leaning reading: later first, then earlier, each by a tenth of the
    // margin that makes a run's place sure. Leaning harder lets the implied
    // delay drift by a spacing per few arrivals for the saving, and the
    // figures would then measure the drift rather than the path. Under a
    // full queue's placement the queue's own reading comes first, and leans
    // nowhere.
    o.queue_reading = m.confidence && m.full_queue && m.leaning_due == 3;
    const bool leaning = m.confidence && m.leaning_due > 0 && !o.queue_reading;
    if (leaning) align_tilt(a, (m.leaning_due == 2 ? 0.1 : -0.1) * sure_margin_ms * m.ticks_per_ms);
    // A tail drop leaves the queue full: the next datagram comes a send
    // spacing later and finds it drained by that much at most, so the
    // survivor after a drop waits within a spacing of the full queue. With
    // three spacings of slack, a slow fill (2 % lost through 1550 kbit/s)
    // still had its losses placed 130 sends early, PDV p95 - p50 26 ms
    // against a captured 16; with one, 17.
    if (m.confidence && m.full_queue) align_queue_prior(a, end_delay(m), m.reference_spacing);
    tally_start(o.tally, m.ticks_per_ms);
    if (outputs.picture) start_picture(m);
    o.give_d = !m.confidence || m.alignment == Alignment::inferred;
    // The first reading finds the skew, a later one takes it out.
    o.deskew = m.confidence && skew_to_take_out(m) && !leaning;
    o.direction = direction_name(m.direction);
    o.direction_length = std::strlen(o.direction);

    const bool short_read = !feed_aligner(a, sent, received, o);
    AlignedSend e;
    while (align_next(a, e)) give_out(o, e);
    tally_end(o.tally, a.final_margin, o.trailing_lost, a.final_margin_bounded);
    if (o.give_d) neighbours_end(*o.neighbours, a.final_margin, o.trailing_lost, o.deskew ? &*m.skew : nullptr);
    if (leaning) {
        // A leaning aligner that cannot place every arrival leaves the range
        // without it.
        if (!align_failed(a) && !short_read && m.placements) {
            m.placements->leaning.push_back(variation_figures(o.variation));
            // Under a full queue's placement the leaning readings are the
            // other places the losses could take (see below).
            if (m.full_queue)
                (m.leaning_due == 2 ? m.placements->later : m.placements->earlier) = m.placements->leaning.back();
        }
        if (--m.leaning_due == 0) judge_range(m);
        return true;
    }
    if (m.confidence) {
        if (m.alignment == Alignment::inferred) {
            if (o.deskew) fill_deskewed(m, o.variation);
            else fill_variation(m, o.variation);
            // Under a full queue's placement, the neighbouring placements
            // (every uncertain run one place over at once) are not read:
            // behind a bottleneck nearly every run is uncertain, and moving
            // them all makes the survivor beside each drop wait a spacing
            // longer or shorter than the full queue holds, which no tail
            // drop does (through 1 Mbit/s they gave PDV p95 - p50 up to
            // 5.3 ms against a captured 2.4). The two leaning readings,
            // which move each run only as far as its cost allows, stand
            // for them.
            if (!m.full_queue) fill_placements(m, o);
            if (o.queue_reading) {
                // The queue's reading: its losses are the ones listed.
                const VariationFigures own = variation_figures(o.variation);
                m.placements = Placements{own, own, {}};
                m.loss_runs = std::move(o.tally.runs);
                // How sure its places are, as the runs are listed.
                m.confidence = notes::Confidence{o.tally.uncertain_runs, o.tally.runs_total, o.tally.least_margin,
                                                 o.tally.least_margin_bounded};
                for (Note& note : m.notes)
                    if (auto* n = std::get_if<notes::AlignmentInferred>(&note)) n->confidence = *m.confidence;
                m.skew = fit_skew(o.variation.envelope, m.ticks_per_ms);
                --m.leaning_due;
            }
        }
        return true;
    }
    judge_alignment(a, o, short_read);
    return true;
}

}  // namespace pulse::report
