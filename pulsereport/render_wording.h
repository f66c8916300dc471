// Wording that the text, the JSON and the pictures share: the same names
// for the same things in every output (render.cpp, render_svg.cpp).
#ifndef PULSEREPORT_RENDER_WORDING_H
#define PULSEREPORT_RENDER_WORDING_H

#include <string>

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
    if (!record.client_address) return "";
    const std::array<unsigned char, 4>& a = *record.client_address;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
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

inline std::string alignment_text(const Measurement& m) {
    switch (m.alignment) {
    case Alignment::exact:
        return "exact: every datagram sent arrived, so arrival spacing k+1 meets send spacing k+1";
    case Alignment::inferred: {
        const notes::Confidence c = m.confidence.value_or(notes::Confidence{0, 0, 0});
        std::string text = "inferred from the times: " + std::to_string(c.uncertain_runs) + " of " +
                           std::to_string(c.runs) + " loss runs could as well lie one place over";
        if (std::isfinite(c.least_margin_ms)) text += " (least margin " + format_number(c.least_margin_ms, 2) + " ms)";
        return text;
    }
    case Alignment::none:
        return m.confidence ? "none: the times do not tell which datagrams arrived"
                                : "none: no delay variation can be computed";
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
