// Wording that the text, the JSON and the pictures share: the same names
// for the same things in every output (render.cpp, render_svg.cpp).
#ifndef PULSEREPORT_RENDER_WORDING_H
#define PULSEREPORT_RENDER_WORDING_H

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "report.h"

namespace pulse::report {

// A note for the JSON: its code, its sentence and the values behind it.
nlohmann::ordered_json note_json(const Note& note);

// ---------------------------------------------------------------------------
// Shared wording: the same names in the text, the JSON and the picture.

const char* const d_definition =
    "D(i) = arrival spacing - send spacing of datagrams i-1 and i";

inline std::string address_text(const LogRecord& record) {
    return record.client_address ? ip_text(*record.client_address) : "";
}

// The client's record names the client's address; the server's has none.
inline std::string client_address(const Measurement& m) {
    return m.sender.client_address ? address_text(m.sender) : address_text(m.receiver);
}

inline std::string begin_time(const Measurement& m) {
    for (const LogRecord* record : {&m.sender, &m.receiver})
        if (record->begin_time && !record->begin_time->empty()) return *record->begin_time;
    return "";
}

// The unit of a measurement's time figures: milliseconds from the logs,
// microseconds from traces.
inline bool traced(const Measurement& m) { return m.ticks_per_ms != 1; }
inline const char* unit(const Measurement& m) { return traced(m) ? "us" : "ms"; }

inline std::string direction_title(const Measurement& m) {
    if (traced(m))
        return m.direction == Direction::download
                   ? "Trace of the download (pulsehub to pulsetap), in microseconds"
                   : "Trace of the upload (pulsetap to pulsehub), in microseconds";
    return m.direction == Direction::download ? "Download (pulsehub to pulsetap)"
                                              : "Upload (pulsetap to pulsehub)";
}

inline std::string bit_rate_text(double bits_per_s) {
    static const char* const units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
    int unit = 0;
    while (unit < 3 && std::fabs(bits_per_s) >= 1000) {
        bits_per_s /= 1000;
        ++unit;
    }
    return format_number(bits_per_s, bits_per_s < 10 ? 3 : 2) + " " + units[unit];
}

// The best alignment's figures, as its neighbouring placements give theirs.
inline VariationFigures best_figures(const Measurement& m) {
    return VariationFigures{m.jitter,   m.mean_abs_d, m.ipdv_p50, m.ipdv_p95,
                            m.ipdv_p99, m.pdv_p50,    m.pdv_p95,  m.pdv_p99};
}

// One figure over the best alignment and, when some loss run's place is
// not sure, its neighbouring placements.
struct FigureRange {
    double best, low, high;
};

using FigureOf = double (*)(const VariationFigures&);

inline FigureRange figure_range(const Measurement& m, FigureOf figure) {
    const double best = figure(best_figures(m));
    if (!m.placements) return {best, best, best};
    const double earlier = figure(m.placements->earlier), later = figure(m.placements->later);
    return {best, std::min({best, earlier, later}), std::max({best, earlier, later})};
}

// Placements that differ by less than a tick agree: the records tell no
// finer, and the figure stands alone.
inline bool is_range(const FigureRange& r) { return r.high - r.low >= 1; }

// A figure as the text gives it: alone, or "low–high".
inline std::string figure_text(const FigureRange& r, int decimals) {
    if (!is_range(r)) return format_number(r.best, decimals);
    return format_number(r.low, decimals) + "–" + format_number(r.high, decimals);
}

// Whether any figure of delay variation is a range.
inline bool any_range(const Measurement& m) {
    for (const FigureOf figure :
         {+[](const VariationFigures& f) { return f.jitter; }, +[](const VariationFigures& f) { return f.mean_abs_d; },
          +[](const VariationFigures& f) { return f.ipdv_p50; }, +[](const VariationFigures& f) { return f.ipdv_p95; },
          +[](const VariationFigures& f) { return f.ipdv_p99; }, +[](const VariationFigures& f) { return f.pdv_p50; },
          +[](const VariationFigures& f) { return f.pdv_p95; }, +[](const VariationFigures& f) { return f.pdv_p99; },
          +[](const VariationFigures& f) { return f.pdv_p95 - f.pdv_p50; }})
        if (is_range(figure_range(m, figure))) return true;
    return false;
}

// PDV p95 - p50 over the placements the times allow, in ms, when that
// range was too wide to give any figure.
inline std::optional<std::pair<double, double>> unsupported_spread(const Measurement& m) {
    for (const Note& note : m.notes)
        if (const auto* n = std::get_if<notes::AlignmentUnsupported>(&note)) return n->spread_ms;
    return std::nullopt;
}

// What a user can do for finer figures: time the datagrams in
// microseconds, or, when they already are, send them further apart.
inline const char* narrower_ranges(const Measurement& m) {
    return traced(m) ? "a longer pause between datagrams" : "--trace on both programs";
}

// How sure an inferred alignment is, as JSON: the same object in the
// figures and in the notes that cite it.
inline nlohmann::ordered_json confidence_json(const notes::Confidence& c) {
    using json = nlohmann::ordered_json;
    json j = {{"loss_runs", c.runs},
              {"uncertain_loss_runs", c.uncertain_runs},
              {"least_margin_ms", std::isfinite(c.least_margin_ms) ? json(c.least_margin_ms) : json(nullptr)}};
    // Only where the margin is a lower bound, so that other reports keep
    // their form.
    if (c.least_margin_bounded && std::isfinite(c.least_margin_ms)) j["least_margin_is_lower_bound"] = true;
    return j;
}

inline std::string alignment_text(const Measurement& m) {
    switch (m.alignment) {
    case Alignment::exact:
        return "exact: every datagram sent arrived, so arrival spacing k+1 meets send spacing k+1";
    case Alignment::inferred: {
        const notes::Confidence c = m.confidence.value_or(notes::Confidence{0, 0, 0});
        std::string text = std::string(m.full_queue ? "inferred from the times, each loss where a full queue drops: "
                                                    : "inferred from the times: ") +
                           std::to_string(c.uncertain_runs) + " of " +
                           std::to_string(c.runs) + " loss runs could as well lie one place over";
        if (std::isfinite(c.least_margin_ms))
            text += std::string(" (least margin ") + (c.least_margin_bounded ? "more than " : "") +
                    format_number(c.least_margin_ms, 2) + " ms)";
        if (m.d_count > 0 && any_range(m))
            text += "; a range spans their places, " + std::string(narrower_ranges(m)) + " may narrow it";
        return text;
    }
    case Alignment::none:
        if (const auto spread = unsupported_spread(m))
            return "none: where the losses could lie, PDV p95 - p50 spans " + format_number(spread->first, 3) +
                   "–" + format_number(spread->second, 3) + " ms, more than itself; " + narrower_ranges(m) +
                   " may tell";
        return m.confidence ? "none: the times do not tell which datagrams arrived"
                                : "none: no delay variation can be computed";
    }
    return "";
}

// What the text says of the clock skew, on the line of its own; empty when
// there is nothing to say (no alignment, or a run too short to tell).
inline std::string skew_text(const Measurement& m) {
    if (m.skew && m.skew->state == ClockSkew::State::not_a_line)
        return "not told: the lowest delays bend away from a line by " +
               format_number(m.skew->bend_ticks / m.ticks_per_ms, 3) + " ms, so the delay's floor moved by itself";
    if (!m.skew || !m.skew->ppm) return "";
    const std::string ppm = format_number(*m.skew->ppm, 1) + " ppm";
    if (m.skew->state == ClockSkew::State::too_large)
        return ppm + ": beyond " + format_number(skew_limit_ppm, 0) +
               " ppm, not the drift of two clocks; left in the figures below";
    if (!m.pdv_as_read) return ppm + " (the receiver's clock against the sender's)";
    return ppm + " (the receiver's clock against the sender's), taken out below; PDV p95 - p50 as read " +
           format_number(m.pdv_as_read->p95 - m.pdv_as_read->p50, 3);
}

// Why the skew is not taken out of the figures; empty when it is.
inline std::string skew_reason(const Measurement& m) {
    if (!m.skew) return "no alignment of the arrivals with the sends to read it from";
    switch (m.skew->state) {
    case ClockSkew::State::taken_out: return "";
    case ClockSkew::State::too_large:
        return "beyond " + format_number(skew_limit_ppm, 0) +
               " ppm: no two tick clocks drift so far apart (a route change, or a clock set during the run?); "
               "left in the figures";
    case ClockSkew::State::not_a_line:
        return "the lowest delays bend away from a line by " + format_number(m.skew->bend_ticks / m.ticks_per_ms, 3) +
               " ms (more than " + format_number(skew_bend_limit_ms, 0) +
               " ms and a tick): the delay's floor moved by itself (a route change, a clock set during the run, or "
               "records of two runs), which no clock rate explains; left in the figures";
    case ClockSkew::State::too_short:
        break;
    }
    if (m.skew->span_ticks == 0) return "fewer than three datagrams paired: too short to tell";
    return "too short to tell: " + std::to_string(m.skew->span_ticks) + " " + unit(m) +
           " from the first datagram paired to the last tells a skew to " +
           format_number(1e6 / static_cast<double>(m.skew->span_ticks), 0) + " ppm only (" +
           format_number(skew_least_resolution_ppm, 0) + " at most wanted)";
}

inline const char* skew_state_name(ClockSkew::State state) {
    switch (state) {
    case ClockSkew::State::taken_out: return "taken_out";
    case ClockSkew::State::too_large: return "too_large";
    case ClockSkew::State::not_a_line: return "not_a_line";
    case ClockSkew::State::too_short: return "too_short";
    }
    return "";
}

inline const char* alignment_name(Alignment alignment) {
    switch (alignment) {
    case Alignment::exact: return "exact";
    case Alignment::inferred: return "inferred";
    case Alignment::none: return "none";
    }
    return "";
}

inline std::string record_state(const LogRecord& record) {
    return record.damage ? "damaged" : record.complete() ? "complete" : "unfinished";
}

inline std::string loss_text(const Measurement& m) {
    if (!m.loss)
        return m.sender.damage || m.receiver.damage ? "unknown (a record is damaged)"
                                                      : "unknown (a record is unfinished)";
    if (const Surplus* more = surplus(m))
        return "unknown: " + std::to_string(more->extra) +
               " more datagrams received than sent (foreign senders or duplicates)";
    const Lost& lost = *counted_loss(m);
    std::string text = std::to_string(lost.count) + " of " + std::to_string(m.sender.datagrams.value_or(0)) + " datagrams";
    if (lost.percent) text += " (" + format_number(*lost.percent, 3) + " %)";
    return text;
}

inline std::string history_title(const History& h) {
    return h.direction == Direction::download ? "Download (pulsehub to pulsetap)"
                                              : "Upload (pulsetap to pulsehub)";
}

inline std::string runs_state(const Measurement& m) {
    const std::string s = record_state(m.sender), r = record_state(m.receiver);
    return s == r ? s : s + "/" + r;
}

inline bool has_loss_percent(const Measurement& m) { return counted_loss(m) != nullptr && counted_loss(m)->percent; }

// The loss as a count and a share, as JSON gives them: null where not told.
inline double loss_percent(const Measurement& m) { return has_loss_percent(m) ? *counted_loss(m)->percent : 0; }

}  // namespace pulse::report

#endif
