// The figures as text for a person, JSON for a program, CSV for a
// spreadsheet and SVG for the eye.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report.h"

namespace pulse::report {

// Keys in the order a reader expects them, not alphabetical.
using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Shared wording: the same names in the text, the JSON and the picture.

const char* const d_definition =
    "D(i) = arrival spacing - send spacing of datagrams i-1 and i";

std::string address_text(const LogRecord& record) {
    if (!record.has_address) return "";
    return std::to_string(record.client_address[0]) + "." + std::to_string(record.client_address[1]) +
           "." + std::to_string(record.client_address[2]) + "." +
           std::to_string(record.client_address[3]);
}

// The client's record names the client's address; the server's has none.
std::string client_address(const Measurement& m) {
    return m.sender.has_address ? address_text(m.sender) : address_text(m.receiver);
}

std::string begin_time(const Measurement& m) {
    if (m.sender.has_begin && !m.sender.begin_time.empty()) return m.sender.begin_time;
    if (m.receiver.has_begin && !m.receiver.begin_time.empty()) return m.receiver.begin_time;
    return "";
}

// The unit of a measurement's time figures: milliseconds from the logs,
// microseconds from traces.
bool traced(const Measurement& m) { return m.ticks_per_ms != 1; }
const char* unit(const Measurement& m) { return traced(m) ? "us" : "ms"; }

std::string direction_title(const Measurement& m) {
    if (traced(m))
        return m.direction == Direction::download
                   ? "Trace of the download (pulsehub to pulsetap), in microseconds"
                   : "Trace of the upload (pulsetap to pulsehub), in microseconds";
    return m.direction == Direction::download ? "Download (pulsehub to pulsetap)"
                                              : "Upload (pulsetap to pulsehub)";
}

std::string bit_rate_text(double bits_per_s) {
    static const char* const units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
    int unit = 0;
    while (unit < 3 && std::fabs(bits_per_s) >= 1000) {
        bits_per_s /= 1000;
        ++unit;
    }
    return format_number(bits_per_s, bits_per_s < 10 ? 3 : 2) + " " + units[unit];
}

std::string alignment_text(const Measurement& m) {
    switch (m.alignment) {
    case Alignment::exact:
        return "exact: every datagram sent arrived, so arrival spacing k+1 meets send spacing k+1";
    case Alignment::inferred: {
        std::string text = "inferred from the times: " + std::to_string(m.uncertain_loss_runs) + " of " +
                           std::to_string(m.loss_runs_total) + " loss runs could as well lie one place over";
        if (std::isfinite(m.least_margin_ms))
            text += " (least margin " + format_number(m.least_margin_ms, 2) + " ms)";
        return text;
    }
    case Alignment::none:
        return m.inference_done ? "none: the times do not tell which datagrams arrived"
                                : "none: no delay variation can be computed";
    }
    return "";
}

const char* alignment_name(Alignment alignment) {
    switch (alignment) {
    case Alignment::exact: return "exact";
    case Alignment::inferred: return "inferred";
    case Alignment::none: return "none";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Text

std::string record_state(const LogRecord& record) {
    return record.damaged ? "damaged" : record.complete() ? "complete" : "unfinished";
}

std::string count_or_dash(bool known, std::uint64_t value) {
    return known ? std::to_string(value) : "-";
}

std::string summary_row(const std::string& label, const Summary& s) {
    std::string row = "    " + pad(label, 14) + pad(std::to_string(s.count), 9);
    if (s.count == 0) return row + "-\n";
    for (const double v : {s.min, s.mean, s.median, s.p95, s.p99, s.max, s.stddev})
        row += pad(format_number(v, 2), 9);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row + "\n";
}

std::string loss_text(const Measurement& m) {
    if (!m.loss_known)
        return m.sender.damaged || m.receiver.damaged ? "unknown (a record is damaged)"
                                                      : "unknown (a record is unfinished)";
    if (m.more_received)
        return "unknown: " + std::to_string(m.extra) +
               " more datagrams received than sent (foreign senders or duplicates)";
    std::string text = std::to_string(m.lost) + " of " + std::to_string(m.sender.datagrams) +
                       " datagrams";
    if (m.has_loss_percent) text += " (" + format_number(m.loss_percent, 3) + " %)";
    return text;
}

// The rate of one side as the text gives it: the figure, where it came
// from when not from the record, or why there is none.
std::string rate_cell(const SideFigures& side, const std::string& figure) {
    if (side.has_rate) return figure + (side.rate_source == RateSource::trace ? " (trace)" : "");
    return side.rate_reason.empty() ? "-" : "- (too short)";
}

// The notes of a measurement, and what the text's cells leave out.
std::vector<std::string> text_notes(const Measurement& m) {
    std::vector<std::string> notes = m.notes;
    for (const auto& [side, whose] : {std::pair{&m.sent, "sender's"}, std::pair{&m.received, "receiver's"}}) {
        if (side->rate_reason.empty()) continue;
        if (side->has_rate)
            notes.push_back("The " + std::string(whose) + " rates are its trace's: in its record, " + side->rate_reason +
                            ".");
        else
            notes.push_back("The " + std::string(whose) + " record gives no rate: " + side->rate_reason +
                            (traced(m) ? "." : " (a trace, --trace, times the run in microseconds)."));
    }
    return notes;
}

void text_measurement(std::string& out, const Measurement& m) {
    const std::string time = terminal_text(begin_time(m));
    out += direction_title(m) + (time.empty() ? "" : ", begun " + time) + "\n";
    const auto record_of = [&](const LogRecord& record) {
        return traced(m) ? std::string() : ", record " + std::to_string(record.index);
    };
    out += "  sender:   " + terminal_text(m.sender_path) + record_of(m.sender) + "\n";
    out += "  receiver: " + terminal_text(m.receiver_path) + record_of(m.receiver) + "\n\n";

    const auto row = [&](const std::string& label, const std::string& sent,
                         const std::string& received) {
        out += "  " + pad(label, 20) + pad(sent, 28) + received + "\n";
    };
    const LogRecord& s = m.sender;
    const LogRecord& r = m.receiver;
    row("", "sent", "received");
    row("begin time", s.has_begin ? (s.begin_time.empty() ? "(not rendered)" : terminal_text(s.begin_time)) : "-",
        r.has_begin ? (r.begin_time.empty() ? "(not rendered)" : terminal_text(r.begin_time)) : "-");
    row("client address", s.has_address ? address_text(s) : "-", r.has_address ? address_text(r) : "-");
    row("record", record_state(s), record_state(r));
    row("datagrams", count_or_dash(s.has_datagrams, s.datagrams),
        count_or_dash(r.has_datagrams, r.datagrams));
    row("bytes", count_or_dash(s.has_bytes, s.bytes), count_or_dash(r.has_bytes, r.bytes));
    row("payload size",
        m.sent.has_payload_size ? format_number(m.sent.payload_size, 2) + " bytes" : "-",
        m.received.has_payload_size ? format_number(m.received.payload_size, 2) + " bytes" : "-");
    row("elapsed", s.has_elapsed ? std::to_string(s.elapsed_ticks) + " " + unit(m) : "-",
        r.has_elapsed ? std::to_string(r.elapsed_ticks) + " " + unit(m) : "-");
    row("rate", rate_cell(m.sent, format_number(m.sent.datagrams_per_s, 2) + " datagrams/s"),
        rate_cell(m.received, format_number(m.received.datagrams_per_s, 2) + " datagrams/s"));
    if (m.sent.has_rate || m.received.has_rate) {
        row("payload rate", rate_cell(m.sent, bit_rate_text(m.sent.bits_per_s)),
            rate_cell(m.received, bit_rate_text(m.received.bits_per_s)));
        row("IP rate", rate_cell(m.sent, bit_rate_text(m.sent.ip_bits_per_s)),
            rate_cell(m.received, bit_rate_text(m.received.ip_bits_per_s)));
        out += "  " + pad("", 20) + "(IP rate: payload and 28 bytes of IPv4 and UDP header per datagram)\n";
    }
    out += "\n  loss                " + loss_text(m) + "\n";
    if (m.alignment == Alignment::inferred && !m.loss_runs.empty()) {
        // The first few runs; the JSON has them all.
        constexpr std::size_t shown = 12;
        std::string where;
        for (std::size_t i = 0; i < m.loss_runs.size() && i < shown; ++i) {
            const auto& [first, last] = m.loss_runs[i];
            where += (i == 0 ? "" : ", ") + std::to_string(first) +
                     (last == first ? "" : "-" + std::to_string(last));
        }
        if (m.loss_runs_total > shown) where += ", ... (" + std::to_string(m.loss_runs_total) + " runs)";
        out += "  lost datagrams      " + where + " (inferred, by the sender's numbering)\n";
    }
    out += "\n";

    out += "  spacing (" + std::string(unit(m)) +
           ")    count    min      mean     median   p95      p99      max      stddev\n";
    out += summary_row("as sent", m.sent.spacing);
    out += summary_row("as received", m.received.spacing);

    out += "\n  delay variation (" + std::string(unit(m)) + "), " + std::string(d_definition) + "\n";
    out += "    alignment                 " + alignment_text(m) + "\n";
    if (m.d_count > 0) {
        const auto figure = [&](const std::string& label, const std::string& value) {
            out += "    " + pad(label, 26) + value + "\n";
        };
        figure("D values", std::to_string(m.d_count) + ", min " + format_number(m.d_summary.min, 3) +
                               ", mean " + format_number(m.d_summary.mean, 3) + ", max " +
                               format_number(m.d_summary.max, 3));
        figure("jitter (RFC 3550)", format_number(m.jitter, 3) + "   J += (|D| - J) / 16, as iperf reports it");
        figure("mean |D|", format_number(m.mean_abs_d, 3) + "   as D-ITG reports it");
        figure("IPDV (RFC 5481)", "p50 " + format_number(m.ipdv_p50, 3) + ", p95 " +
                                      format_number(m.ipdv_p95, 3) + ", p99 " +
                                      format_number(m.ipdv_p99, 3) + "   percentiles of D");
        figure("PDV (RFC 5481)", "p50 " + format_number(m.pdv_p50, 3) + ", p95 " +
                                     format_number(m.pdv_p95, 3) + ", p99 " +
                                     format_number(m.pdv_p99, 3) + ", p95 - p50 " +
                                     format_number(m.pdv_p95 - m.pdv_p50, 3));
        out += "    " + pad("", 26) + "PDV: the running sum of D (relative one-way delay) minus its minimum\n";
    }
    const std::vector<std::string> notes = text_notes(m);
    if (!notes.empty()) {
        out += "\n  notes:\n";
        for (const std::string& note : notes) out += "    - " + terminal_text(note) + "\n";
    }
}

// ---------------------------------------------------------------------------
// JSON

json optional_count(bool known, std::uint64_t value) { return known ? json(value) : json(nullptr); }

json summary_json(const Summary& s) {
    json j = {{"count", s.count}};
    for (const auto& [name, value] :
         {std::pair<const char*, double>{"min", s.min}, {"mean", s.mean}, {"median", s.median},
          {"p95", s.p95}, {"p99", s.p99}, {"max", s.max}, {"stddev", s.stddev}})
        j[name] = s.count > 0 ? json(value) : json(nullptr);
    return j;
}

json source_json(RateSource source) {
    switch (source) {
    case RateSource::record: return "record";
    case RateSource::trace: return "trace";
    case RateSource::none: break;
    }
    return nullptr;
}

json side_json(const Measurement& m, const LogRecord& record, const std::string& path, const SideFigures& side) {
    const std::string u = unit(m);
    json j;
    j["file"] = path;
    if (!traced(m)) {
        j["record"] = record.index;
        j["line"] = record.line;
    }
    j["program"] = program_name(record.kind);
    j["complete"] = record.complete();
    j["begin_time"] = record.has_begin ? json(record.begin_time) : json(nullptr);
    j["client_address"] = record.has_address ? json(address_text(record)) : json(nullptr);
    j["datagrams"] = optional_count(record.has_datagrams, record.datagrams);
    j["bytes"] = optional_count(record.has_bytes, record.bytes);
    j["payload_size"] = side.has_payload_size ? json(side.payload_size) : json(nullptr);
    j["elapsed_" + u] = optional_count(record.has_elapsed, record.elapsed_ticks);
    j["datagrams_per_s"] = side.has_rate ? json(side.datagrams_per_s) : json(nullptr);
    j["bits_per_s"] = side.has_rate ? json(side.bits_per_s) : json(nullptr);
    j["ip_bits_per_s"] = side.has_rate ? json(side.ip_bits_per_s) : json(nullptr);
    j["rate_source"] = source_json(side.rate_source);
    j["rate_reason"] = side.rate_reason.empty() ? json(nullptr) : json(side.rate_reason);
    j["stream_datagrams_per_s"] = side.has_stream_rate ? json(side.stream_datagrams_per_s) : json(nullptr);
    j["stream_bits_per_s"] = side.has_stream_rate ? json(side.stream_bits_per_s) : json(nullptr);
    j["stream_rate_source"] = source_json(side.stream_rate_source);
    j["stream_rate_reason"] = side.stream_rate_reason.empty() ? json(nullptr) : json(side.stream_rate_reason);
    j["delay_count"] = record.delay_count;
    j["spacing_" + u] = summary_json(side.spacing);
    j["damaged"] = record.damaged;
    j["damage"] = record.damaged ? json(record.damage) : json(nullptr);
    return j;
}

json measurement_json(const Measurement& m) {
    json j;
    j["direction"] = direction_name(m.direction);
    const std::string time = begin_time(m);
    j["begin_time"] = time.empty() ? json(nullptr) : json(time);
    const std::string client = client_address(m);
    j["client_address"] = client.empty() ? json(nullptr) : json(client);
    j["sender"] = side_json(m, m.sender, m.sender_path, m.sent);
    j["receiver"] = side_json(m, m.receiver, m.receiver_path, m.received);

    json loss;
    loss["known"] = m.loss_known;
    loss["sent"] = optional_count(m.sender.has_datagrams, m.sender.datagrams);
    loss["received"] = optional_count(m.receiver.has_datagrams, m.receiver.datagrams);
    loss["more_received_than_sent"] = m.more_received;
    loss["lost"] = m.loss_known && !m.more_received ? json(m.lost) : json(nullptr);
    loss["lost_percent"] = m.loss_known && !m.more_received && m.has_loss_percent
                               ? json(m.loss_percent)
                               : json(nullptr);
    loss["extra"] = m.more_received ? json(m.extra) : json(nullptr);
    // Where the losses were, as [first, last] runs of the sender's 1-based
    // numbers, when the alignment tells.
    if (m.has_loss_runs) {
        json runs = json::array();
        for (const auto& [first, last] : m.loss_runs) runs.push_back({first, last});
        loss["runs"] = runs;
        loss["runs_total"] = m.loss_runs_total;
    } else {
        loss["runs"] = nullptr;
        loss["runs_total"] = nullptr;
    }
    j["loss"] = loss;

    json v;
    v["definition"] = d_definition;
    v["alignment"] = alignment_name(m.alignment);
    // D is no longer taken against the sender's median spacing.
    const std::string u = unit(m);
    v["reference_spacing_" + u] = nullptr;
    if (m.inference_done)
        v["alignment_confidence"] = {
            {"loss_runs", m.loss_runs_total},
            {"uncertain_loss_runs", m.uncertain_loss_runs},
            {"least_margin_ms", std::isfinite(m.least_margin_ms) ? json(m.least_margin_ms) : json(nullptr)}};
    else
        v["alignment_confidence"] = nullptr;
    const bool has_d = m.d_count > 0;
    const auto value = [&](double x) { return has_d ? json(x) : json(nullptr); };
    v["d_" + u] = summary_json(m.d_summary);
    v["jitter_rfc3550_" + u] = value(m.jitter);
    v["mean_abs_d_" + u] = value(m.mean_abs_d);
    v["ipdv_" + u] = {{"p50", value(m.ipdv_p50)}, {"p95", value(m.ipdv_p95)}, {"p99", value(m.ipdv_p99)}};
    v["pdv_" + u] = {{"p50", value(m.pdv_p50)},
                   {"p95", value(m.pdv_p95)},
                   {"p99", value(m.pdv_p99)},
                   {"p95_minus_p50", value(m.pdv_p95 - m.pdv_p50)}};
    j["delay_variation"] = v;
    j["notes"] = m.notes;
    return j;
}

// ---------------------------------------------------------------------------
// Listing

std::string kind_label(LogKind kind) {
    return std::string(direction_name(direction_of(kind))) + " " + role_name(kind);
}

std::string file_heading(const LogScan& scan) {
    std::string text = terminal_text(scan.path) + ": ";
    if (!scan.has_kind) return text + "no records\n";
    return text + program_name(scan.kind) + " " + kind_label(scan.kind) + " log, " +
           std::to_string(scan.record_count) + (scan.record_count == 1 ? " record\n" : " records\n");
}

// ---------------------------------------------------------------------------
// SVG

std::string num(double value) { return format_number(value, 1); }

// Appends one step of an SVG path ("L12.5 40.0", "h3.5"). Appending piece by
// piece rather than adding a one-letter literal to a temporary string: GCC
// 12 at -O3 cannot prove that such a temporary and the literal never
// overlap and warns (-Wrestrict) inside the library's concatenation.
void path_step(std::string& out, char command, double x, double y) {
    out += command;
    out += num(x);
    out += ' ';
    out += num(y);
}

void path_step(std::string& out, char command, double value) {
    out += command;
    out += num(value);
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `parts` pieces.
double nice_step(double range, int parts) {
    if (range <= 0) return 1;
    const double raw = range / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double step = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    return step * power;
}

constexpr const char* sent_colour = "#1f77b4";
constexpr const char* received_colour = "#e8590c";
constexpr const char* d_colour = "#6a3d9a";
constexpr const char* loss_colour = "#d62728";
constexpr const char* font = "font-family=\"DejaVu Sans, Verdana, sans-serif\"";

struct Plot {
    double left, top, width, height;  // the plotting area in pixels
    double x_min, x_max, y_min, y_max;
    double x(double v) const { return left + (v - x_min) / (x_max - x_min) * width; }
    double y(double v) const { return top + height - (v - y_min) / (y_max - y_min) * height; }
};

using Ticks = std::vector<std::pair<double, std::string>>;

Ticks linear_ticks(double low, double high, double step, double unit = 1) {
    Ticks ticks;
    for (double v = std::ceil(low / step) * step; v <= high + step * 1e-9; v += step)
        ticks.push_back({v, format_number(v / unit, 3)});
    return ticks;
}

void axes(std::string& out, const Plot& p, const Ticks& x_ticks, const Ticks& y_ticks,
          const std::string& x_label, const std::string& y_label) {
    out += std::string("<g ") + font + " font-size=\"11\" fill=\"#333\">\n";
    for (const auto& [v, label] : y_ticks) {
        const double y = p.y(v);
        out += "<line x1=\"" + num(p.left) + "\" y1=\"" + num(y) + "\" x2=\"" + num(p.left + p.width) +
               "\" y2=\"" + num(y) + "\" stroke=\"#e4e4e4\"/>\n";
        out += "<text x=\"" + num(p.left - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
               label + "</text>\n";
    }
    for (const auto& [v, label] : x_ticks) {
        const double x = p.x(v);
        out += "<line x1=\"" + num(x) + "\" y1=\"" + num(p.top + p.height) + "\" x2=\"" + num(x) +
               "\" y2=\"" + num(p.top + p.height + 5) + "\" stroke=\"#333\"/>\n";
        out += "<text x=\"" + num(x) + "\" y=\"" + num(p.top + p.height + 18) +
               "\" text-anchor=\"middle\">" + label + "</text>\n";
    }
    out += "<rect x=\"" + num(p.left) + "\" y=\"" + num(p.top) + "\" width=\"" + num(p.width) +
           "\" height=\"" + num(p.height) + "\" fill=\"none\" stroke=\"#333\"/>\n";
    out += "<text x=\"" + num(p.left + p.width / 2) + "\" y=\"" + num(p.top + p.height + 34) +
           "\" text-anchor=\"middle\" font-size=\"12\">" + xml_escape(x_label) + "</text>\n";
    const double ly = p.top + p.height / 2;
    out += "<text x=\"" + num(p.left - 52) + "\" y=\"" + num(ly) +
           "\" text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 " + num(p.left - 52) +
           " " + num(ly) + ")\">" + xml_escape(y_label) + "</text>\n";
    out += "</g>\n";
}

// A heading above a plot, with its legend on the row below it, left to
// right, so that neither can run into the other or into the plot.
void heading(std::string& out, const Plot& p, const std::string& text,
             const std::vector<std::pair<const char*, std::string>>& items) {
    out += "<text x=\"" + num(p.left) + "\" y=\"" + num(p.top - 26) + "\" " + font +
           " font-size=\"12.5\" fill=\"#222\">" + xml_escape(text) + "</text>\n";
    double x = p.left;
    for (const auto& [colour, label] : items) {
        out += "<rect x=\"" + num(x) + "\" y=\"" + num(p.top - 17) + "\" width=\"14\" height=\"9\" fill=\"" +
               colour + "\"/>\n";
        out += "<text x=\"" + num(x + 19) + "\" y=\"" + num(p.top - 8.5) + "\" " + font +
               " font-size=\"11\" fill=\"#333\">" + xml_escape(label) + "</text>\n";
        x += 19 + 6.5 * static_cast<double>(label.size()) + 24;  // generous: about 6 px a character
    }
}

// One series: each point while there are few, else each pixel column's
// range as a pale band and its mean as a line, so a billion datagrams
// still make a small file and spikes still show.
void draw_series(std::string& out, const Plot& p, const Series& series, const char* colour, double opacity,
                 double line_width) {
    if (series.count == 0) return;
    const std::string style = std::string("fill=\"none\" stroke=\"") + colour + "\" stroke-opacity=\"" +
                              format_number(opacity, 2) + "\"";
    if (series.count <= series.point_limit) {
        out += "<polyline " + style + " stroke-width=\"" + format_number(line_width, 1) +
               "\" stroke-linejoin=\"round\" points=\"";
        for (const Series::Point& point : series.points) out += num(p.x(point.x)) + "," + num(p.y(point.y)) + " ";
        out += "\"/>\n";
        if (series.points.size() <= 60)
            for (const Series::Point& point : series.points)
                out += "<circle cx=\"" + num(p.x(point.x)) + "\" cy=\"" + num(p.y(point.y)) + "\" r=\"" +
                       format_number(line_width + 1, 1) + "\" fill=\"" + colour + "\"/>\n";
        return;
    }
    const double column_width = p.width / static_cast<double>(series.columns.size());
    out += std::string("<path fill=\"") + colour + "\" fill-opacity=\"0.25\" stroke=\"none\" d=\"";
    for (std::size_t i = 0; i < series.columns.size(); ++i) {
        const Series::Column& c = series.columns[i];
        if (c.count == 0) continue;
        const double x = p.left + static_cast<double>(i) * column_width;
        const double top = p.y(c.high) - 0.5, bottom = p.y(c.low) + 0.5;
        path_step(out, 'M', x, top);
        path_step(out, 'h', column_width);
        path_step(out, 'V', bottom);
        path_step(out, 'h', -column_width);
        out += 'Z';
    }
    out += "\"/>\n<polyline " + style + " stroke-width=\"1.5\" stroke-linejoin=\"round\" points=\"";
    for (std::size_t i = 0; i < series.columns.size(); ++i) {
        const Series::Column& c = series.columns[i];
        if (c.count == 0) continue;
        out += num(p.left + (static_cast<double>(i) + 0.5) * column_width) + "," +
               num(p.y(c.sum / static_cast<double>(c.count))) + " ";
    }
    out += "\"/>\n";
}

void no_data(std::string& out, const Plot& p, const std::string& text) {
    out += "<text x=\"" + num(p.left + p.width / 2) + "\" y=\"" + num(p.top + p.height / 2) +
           "\" text-anchor=\"middle\" " + font + " font-size=\"13\" fill=\"#777\">" + xml_escape(text) +
           "</text>\n";
}

constexpr double svg_width = 960;
constexpr double panel_height = 860;

// The time axis in milliseconds, or in seconds once it is long; `span` and
// the axis's unit are in the measurement's ticks.
struct TimeAxis {
    double unit = 1;
    std::string label = "Time since the first datagram (ms)";
};

TimeAxis time_axis(double span, std::uint32_t ticks_per_ms) {
    TimeAxis axis;
    axis.unit = ticks_per_ms;
    if (span >= 10000.0 * ticks_per_ms) {
        axis.unit = 1000.0 * ticks_per_ms;
        axis.label = "Time since the first datagram (s)";
    }
    return axis;
}

std::string rates_text(const char* side, const SideFigures& f) {
    if (!f.has_rate) return std::string(side) + (f.rate_reason.empty() ? " -" : " - (too short to time)");
    return std::string(side) + " " + bit_rate_text(f.bits_per_s) + " payload, " +
           bit_rate_text(f.ip_bits_per_s) + " IP" + (f.rate_source == RateSource::trace ? " (trace)" : "");
}

// Two lines under the title: what arrived and how fast, then how the
// spacing varied.
std::pair<std::string, std::string> subtitles(const Measurement& m) {
    std::string first = "loss " + loss_text(m) + "; " + rates_text("sent", m.sent) + "; " +
                        rates_text("received", m.received);
    std::string second;
    if (m.d_count > 0)
        second = "jitter (RFC 3550) " + format_number(m.jitter, 3) + " " + unit(m) + "; mean |D| " +
                 format_number(m.mean_abs_d, 3) + " " + unit(m) + "; PDV p95 - p50 " +
                 format_number(m.pdv_p95 - m.pdv_p50, 3) + " " + unit(m);
    else
        second = "no delay variation";
    if (m.alignment == Alignment::inferred) second += "; alignment inferred from the times";
    return {first, second};
}

void svg_panel(std::string& out, const Measurement& m, double top) {
    const PictureData& pic = m.picture;
    const std::string time = begin_time(m);
    out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + 28) + "\" text-anchor=\"middle\" " +
           font + " font-size=\"17\" font-weight=\"bold\" fill=\"#111\">" +
           xml_escape(direction_title(m) + (time.empty() || traced(m) ? "" : ", begun " + time)) + "</text>\n";
    const auto [first_line, second_line] = subtitles(m);
    for (const auto& [line, y] : {std::pair{first_line, 48.0}, std::pair{second_line, 64.0}})
        out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + y) + "\" text-anchor=\"middle\" " +
               font + " font-size=\"11.5\" fill=\"#444\">" + xml_escape(line) + "</text>\n";

    const TimeAxis axis = time_axis(pic.span_ms, m.ticks_per_ms);
    const std::string delay_label = "Delay (" + std::string(unit(m)) + ")";
    const double span = std::max(pic.span_ms, 1.0);
    const Ticks time_ticks = linear_ticks(0, span, nice_step(span, 10), axis.unit);
    const std::string sent_label = "as sent (" + std::to_string(m.sender.delay_count) + " delays)";
    const std::string received_label = "as received (" + std::to_string(m.receiver.delay_count) + " delays)";
    std::uint64_t lost_marks = 0;
    for (const std::uint64_t n : pic.lost_per_column) lost_marks += n;
    const bool few = pic.sent.count <= pic.sent.point_limit && pic.received.count <= pic.received.point_limit;

    // Delays against time: a gap in the stream shows where it happened.
    Plot line{80, top + 118, svg_width - 110, 210, 0, span, 0, 1};
    double highest = 1;
    for (const Series* t : {&pic.sent, &pic.received}) {
        for (const Series::Point& point : t->points) highest = std::max(highest, point.y);
        for (const Series::Column& c : t->columns)
            if (c.count > 0) highest = std::max(highest, c.high);
    }
    const double y_step = nice_step(highest, 5);
    line.y_max = std::ceil(highest / y_step) * y_step;
    if (line.y_max <= highest) line.y_max += y_step;
    std::vector<std::pair<const char*, std::string>> items = {{sent_colour, sent_label},
                                                              {received_colour, received_label}};
    if (lost_marks > 0) items.push_back({loss_colour, "inferred loss (" + std::to_string(lost_marks) + ")"});
    heading(out, line,
            std::string("Delay between successive datagrams") +
                (few ? "" : " (per pixel column: mean as a line, range as a band)"),
            items);
    axes(out, line, time_ticks, linear_ticks(0, line.y_max, y_step), axis.label, delay_label);
    if (pic.sent.count == 0 && pic.received.count == 0) {
        no_data(out, line, "These records hold no delay values.");
    } else if (few) {
        // Sent wide and pale underneath, received narrow on top, so that
        // both stay visible where they agree.
        draw_series(out, line, pic.sent, sent_colour, 0.45, 4);
        draw_series(out, line, pic.received, received_colour, 0.95, 1.5);
    } else {
        draw_series(out, line, pic.received, received_colour, 0.95, 1.5);
        draw_series(out, line, pic.sent, sent_colour, 0.95, 1.5);
    }
    if (lost_marks > 0) {
        const double column_width = line.width / static_cast<double>(pic.lost_per_column.size());
        for (std::size_t i = 0; i < pic.lost_per_column.size(); ++i)
            if (pic.lost_per_column[i] > 0)
                out += "<rect x=\"" + num(line.left + static_cast<double>(i) * column_width) + "\" y=\"" +
                       num(line.top + line.height - 8) + "\" width=\"" + num(std::max(column_width, 1.5)) +
                       "\" height=\"8\" fill=\"" + loss_colour + "\"/>\n";
    }

    // D against time.
    Plot dplot{80, top + 420, svg_width - 110, 130, 0, span, -1, 1};
    double d_low = 0, d_high = 0;
    for (const Series::Point& point : pic.d.points) {
        d_low = std::min(d_low, point.y);
        d_high = std::max(d_high, point.y);
    }
    for (const Series::Column& c : pic.d.columns)
        if (c.count > 0) {
            d_low = std::min(d_low, c.low);
            d_high = std::max(d_high, c.high);
        }
    const double d_step = nice_step(std::max(d_high - d_low, 1.0), 4);
    dplot.y_min = std::floor(d_low / d_step) * d_step;
    dplot.y_max = std::ceil(d_high / d_step) * d_step;
    if (dplot.y_min >= d_low && d_low < 0) dplot.y_min -= d_step;
    if (dplot.y_max <= d_high) dplot.y_max += d_step;
    heading(out, dplot, std::string(d_definition), {{d_colour, "D (" + std::to_string(m.d_count) + " values)"}});
    axes(out, dplot, time_ticks, linear_ticks(dplot.y_min, dplot.y_max, d_step), axis.label, "D (" + std::string(unit(m)) + ")");
    if (pic.d.count == 0) {
        no_data(out, dplot,
                m.alignment == Alignment::none ? "No delay variation: " + alignment_text(m).substr(6)
                                               : "No D values.");
    } else {
        out += "<line x1=\"" + num(dplot.left) + "\" y1=\"" + num(dplot.y(0)) + "\" x2=\"" +
               num(dplot.left + dplot.width) + "\" y2=\"" + num(dplot.y(0)) + "\" stroke=\"#999\"/>\n";
        draw_series(out, dplot, pic.d, d_colour, 0.95, 1.5);
    }

    // How often each delay occurred, on a logarithmic count scale so that
    // a rare delay among millions still shows.
    Plot bars{80, top + 642, svg_width - 110, 160, 0, 1, 0, 1};
    heading(out, bars, "How often each delay occurred (logarithmic count scale)",
            {{sent_colour, sent_label}, {received_colour, received_label}});
    if (pic.sent_counts.count == 0 && pic.received_counts.count == 0) {
        axes(out, bars, {}, {}, delay_label, "Datagrams");
        no_data(out, bars, "These records hold no delay values.");
        return;
    }
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    for (const Histogram* h : {&pic.sent_counts, &pic.received_counts})
        for_each_count(*h, [&](std::int64_t v, std::uint64_t) {
            low = std::min(low, v);
            high = std::max(high, v);
        });
    const double value_span = static_cast<double>(high - low) + 1;
    const double bin = value_span <= 60 ? 1 : nice_step(value_span, 60);
    const double first = std::floor(static_cast<double>(low) / bin) * bin;
    const std::size_t bins = static_cast<std::size_t>(std::floor((static_cast<double>(high) - first) / bin)) + 1;
    std::vector<std::uint64_t> sent_bins(bins), received_bins(bins);
    for (const auto& [h, target] : {std::pair{&pic.sent_counts, &sent_bins}, std::pair{&pic.received_counts, &received_bins}})
        for_each_count(*h, [&, target = target](std::int64_t v, std::uint64_t n) {
            (*target)[static_cast<std::size_t>((static_cast<double>(v) - first) / bin)] += n;
        });
    std::uint64_t tallest = 1;
    for (std::size_t i = 0; i < bins; ++i) tallest = std::max({tallest, sent_bins[i], received_bins[i]});
    bars.x_min = first - (bin == 1 ? 0.5 : 0);
    bars.x_max = first + static_cast<double>(bins) * bin - (bin == 1 ? 0.5 : 0);
    // The count axis runs from a half (so that a single datagram still gets
    // a bar) to the next power of ten.
    bars.y_min = std::log10(0.5);
    bars.y_max = std::max(1.0, std::ceil(std::log10(static_cast<double>(tallest)) + 1e-9));
    Ticks count_ticks;
    const int decades = static_cast<int>(bars.y_max);
    const int every = decades > 6 ? 2 : 1;
    for (int e = 0; e <= decades; e += every)
        count_ticks.push_back({static_cast<double>(e), e <= 6 ? format_number(std::pow(10.0, e), 0)
                                                              : "1e" + std::to_string(e)});
    axes(out, bars, linear_ticks(bars.x_min, bars.x_max, std::max(bin, nice_step(bars.x_max - bars.x_min, 10))),
         count_ticks, delay_label, "Datagrams");
    const double bin_width = bars.width / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const double x = bars.left + static_cast<double>(i) * bin_width;
        const std::pair<const char*, std::uint64_t> halves[] = {{sent_colour, sent_bins[i]},
                                                                {received_colour, received_bins[i]}};
        for (int h = 0; h < 2; ++h) {
            if (halves[h].second == 0) continue;
            const double y = bars.y(std::log10(static_cast<double>(halves[h].second)));
            out += "<rect x=\"" + num(x + bin_width * (0.1 + 0.4 * h)) + "\" y=\"" + num(y) +
                   "\" width=\"" + num(std::max(0.5, bin_width * 0.4)) + "\" height=\"" +
                   num(bars.top + bars.height - y) + "\" fill=\"" + halves[h].first + "\"/>\n";
        }
    }
}

}  // namespace

std::string format_number(double value, int decimals) {
    if (!std::isfinite(value)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    if (out == "-0") out = "0";
    return out;
}

std::string render_text(const std::vector<Measurement>& measurements) {
    std::string out;
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        if (i > 0) out += "\n";
        text_measurement(out, measurements[i]);
    }
    return out;
}

std::string render_json(const std::vector<Measurement>& measurements) {
    json j;
    j["measurements"] = json::array();
    for (const Measurement& m : measurements)
        if (!traced(m)) j["measurements"].push_back(measurement_json(m));
    // The traces' figures, in microseconds, beside the logs'.
    for (const Measurement& m : measurements)
        if (traced(m)) j["traces"].push_back(measurement_json(m));
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string render_listing_text(const std::vector<LogScan>& scans) {
    std::string out;
    for (const LogScan& scan : scans) {
        if (!out.empty()) out += "\n";
        out += file_heading(scan);
        if (scan.listing.empty()) continue;
        out += "  " + pad("#", 6) + pad("kind", 18) + pad("begin time", 26) + pad("record", 12) +
               pad("datagrams", 12) + pad("bytes", 14) + "delays\n";
        for (const LogRecord& r : scan.listing) {
            std::string line = "  " + pad(std::to_string(r.index), 6) + pad(kind_label(r.kind), 18) +
                               pad(r.has_begin ? terminal_text(r.begin_time) : "-", 26) + pad(record_state(r), 12) +
                               pad(count_or_dash(r.has_datagrams, r.datagrams), 12) +
                               pad(count_or_dash(r.has_bytes, r.bytes), 14) +
                               std::to_string(r.delay_count);
            out += line + "\n";
            if (r.damaged) out += "        damaged at " + terminal_text(r.damage) + "\n";
        }
    }
    return out;
}

std::string render_listing_json(const std::vector<LogScan>& scans) {
    json files = json::array();
    for (const LogScan& scan : scans) {
        json f;
        f["file"] = scan.path;
        f["program"] = scan.has_kind ? json(program_name(scan.kind)) : json(nullptr);
        f["direction"] = scan.has_kind ? json(direction_name(direction_of(scan.kind))) : json(nullptr);
        f["role"] = scan.has_kind ? json(role_name(scan.kind)) : json(nullptr);
        f["records"] = json::array();
        for (const LogRecord& r : scan.listing) {
            f["records"].push_back({{"record", r.index},
                                    {"line", r.line},
                                    {"complete", r.complete()},
                                    {"begin_time", r.has_begin ? json(r.begin_time) : json(nullptr)},
                                    {"client_address", r.has_address ? json(address_text(r)) : json(nullptr)},
                                    {"datagrams", optional_count(r.has_datagrams, r.datagrams)},
                                    {"bytes", optional_count(r.has_bytes, r.bytes)},
                                    {"elapsed_ms", optional_count(r.has_elapsed, r.elapsed_ticks)},
                                    {"delay_count", r.delay_count},
                                    {"damaged", r.damaged},
                                    {"damage", r.damaged ? json(r.damage) : json(nullptr)}});
        }
        files.push_back(f);
    }
    return json{{"files", files}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------
// History

namespace {

std::string history_title(const History& h) {
    return h.direction == Direction::download ? "Download (pulsehub to pulsetap)"
                                              : "Upload (pulsetap to pulsehub)";
}

std::string runs_state(const Measurement& m) {
    const std::string s = record_state(m.sender), r = record_state(m.receiver);
    return s == r ? s : s + "/" + r;
}

bool has_loss_percent(const Measurement& m) { return m.loss_known && !m.more_received && m.has_loss_percent; }

}  // namespace

std::string render_history_text(const std::vector<History>& histories) {
    std::string out;
    for (const History& h : histories) {
        if (!out.empty()) out += "\n";
        out += history_title(h) + ": " + terminal_text(h.sender_path) + " (sender) with " +
               terminal_text(h.receiver_path) + " (receiver), " +
               std::to_string(h.runs.size()) + (h.runs.size() == 1 ? " run\n" : " runs\n");
        out += "  " + pad("#", 6) + pad("begin time", 26) + pad("sent", 12) + pad("received", 12) +
               pad("loss %", 10) + pad("jitter ms", 11) + pad("PDV p95-p50 ms", 16) + pad("alignment", 15) +
               "records\n";
        for (const Measurement& m : h.runs) {
            const std::string time = begin_time(m);
            const std::string index = m.sender.index == m.receiver.index
                                          ? std::to_string(m.sender.index)
                                          : std::to_string(m.sender.index) + "/" + std::to_string(m.receiver.index);
            std::string line = "  " + pad(index, 6) + pad(time.empty() ? "-" : terminal_text(time), 26) +
                               pad(count_or_dash(m.sender.has_datagrams, m.sender.datagrams), 12) +
                               pad(count_or_dash(m.receiver.has_datagrams, m.receiver.datagrams), 12) +
                               pad(has_loss_percent(m) ? format_number(m.loss_percent, 3) : "-", 10) +
                               pad(m.d_count > 0 ? format_number(m.jitter, 3) : "-", 11) +
                               pad(m.d_count > 0 ? format_number(m.pdv_p95 - m.pdv_p50, 3) : "-", 16) +
                               pad(alignment_name(m.alignment), 15) + runs_state(m);
            out += line + "\n";
        }
        if (!h.runs.empty() && h.runs.back().sender.index != h.runs.back().receiver.index)
            out += "  (the files hold different numbers of records; rows pair them by their number)\n";
    }
    return out;
}

std::string render_history_json(const std::vector<History>& histories) {
    json all = json::array();
    for (const History& h : histories) {
        json runs = json::array();
        for (const Measurement& m : h.runs) {
            const std::string time = begin_time(m);
            const bool has_d = m.d_count > 0;
            runs.push_back({{"sender_record", m.sender.index},
                            {"receiver_record", m.receiver.index},
                            {"begin_time", time.empty() ? json(nullptr) : json(time)},
                            {"sent", optional_count(m.sender.has_datagrams, m.sender.datagrams)},
                            {"received", optional_count(m.receiver.has_datagrams, m.receiver.datagrams)},
                            {"lost", m.loss_known && !m.more_received ? json(m.lost) : json(nullptr)},
                            {"lost_percent", has_loss_percent(m) ? json(m.loss_percent) : json(nullptr)},
                            {"jitter_rfc3550_ms", has_d ? json(m.jitter) : json(nullptr)},
                            {"pdv_p95_minus_p50_ms", has_d ? json(m.pdv_p95 - m.pdv_p50) : json(nullptr)},
                            {"alignment", alignment_name(m.alignment)},
                            {"sender_complete", m.sender.complete()},
                            {"receiver_complete", m.receiver.complete()},
                            {"damaged", m.sender.damaged || m.receiver.damaged}});
        }
        all.push_back({{"direction", direction_name(h.direction)},
                       {"sender_file", h.sender_path},
                       {"receiver_file", h.receiver_path},
                       {"runs", runs}});
    }
    return json{{"history", all}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string render_history_csv(const std::vector<History>& histories) {
    std::string out =
        "direction,sender_record,receiver_record,begin_time,sent,received,loss_percent,jitter_ms,"
        "pdv_p95_minus_p50_ms,alignment\n";
    for (const History& h : histories)
        for (const Measurement& m : h.runs) {
            const bool has_d = m.d_count > 0;
            out += std::string(direction_name(h.direction)) + "," + std::to_string(m.sender.index) + "," +
                   std::to_string(m.receiver.index) + "," + csv_field(begin_time(m)) + "," +
                   (m.sender.has_datagrams ? std::to_string(m.sender.datagrams) : "") + "," +
                   (m.receiver.has_datagrams ? std::to_string(m.receiver.datagrams) : "") + "," +
                   (has_loss_percent(m) ? format_number(m.loss_percent, 6) : "") + "," +
                   (has_d ? format_number(m.jitter, 6) : "") + "," +
                   (has_d ? format_number(m.pdv_p95 - m.pdv_p50, 6) : "") + "," +
                   alignment_name(m.alignment) + "\n";
        }
    return out;
}

namespace {

// One figure across the runs: a point per run that has it, joined where
// neighbours both have it.
void history_panel(std::string& out, const History& h, double top, const std::string& title,
                   const std::string& unit, double (*figure)(const Measurement&), bool (*known)(const Measurement&)) {
    const double runs = static_cast<double>(h.runs.size());
    Plot p{80, top + 26, svg_width - 110, 120, 0.5, std::max(runs, 1.0) + 0.5, 0, 1};
    double highest = 0;
    for (const Measurement& m : h.runs)
        if (known(m)) highest = std::max(highest, figure(m));
    const double step = nice_step(std::max(highest, 1e-3), 4);
    p.y_max = std::max(step, std::ceil(highest / step) * step);
    if (p.y_max <= highest) p.y_max += step;
    heading(out, {p.left, p.top + 16, p.width, p.height, 0, 1, 0, 1}, title, {});
    const double run_step = std::max(1.0, nice_step(runs, 10));
    Ticks run_ticks;
    for (double v = 1; v <= runs; v += run_step) run_ticks.push_back({v, format_number(v, 0)});
    axes(out, p, run_ticks, linear_ticks(0, p.y_max, step), "Run (pair of records, in the order of the files)", unit);
    std::string line;
    for (std::size_t i = 0; i < h.runs.size(); ++i) {
        const Measurement& m = h.runs[i];
        if (!known(m)) {
            if (!line.empty()) out += "<polyline fill=\"none\" stroke=\"" + std::string(d_colour) +
                                      "\" stroke-width=\"1.5\" points=\"" + line + "\"/>\n";
            line.clear();
            continue;
        }
        const double x = p.x(static_cast<double>(i + 1)), y = p.y(figure(m));
        line += num(x) + "," + num(y) + " ";
        if (h.runs.size() <= 200)
            out += "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"2.5\" fill=\"" + d_colour + "\"/>\n";
    }
    if (!line.empty())
        out += "<polyline fill=\"none\" stroke=\"" + std::string(d_colour) + "\" stroke-width=\"1.5\" points=\"" +
               line + "\"/>\n";
}

}  // namespace

std::string render_history_svg(const std::vector<History>& histories) {
    constexpr double block = 640;
    const double height = block * static_cast<double>(std::max<std::size_t>(1, histories.size()));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(svg_width) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(svg_width) + " " + num(height) + "\">\n";
    out += "<title>pulsereport: loss, jitter and PDV across runs</title>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t i = 0; i < histories.size(); ++i) {
        const History& h = histories[i];
        const double top = block * static_cast<double>(i);
        out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + 28) + "\" text-anchor=\"middle\" " +
               font + " font-size=\"17\" font-weight=\"bold\" fill=\"#111\">" +
               xml_escape(history_title(h) + ": " + std::to_string(h.runs.size()) +
                          (h.runs.size() == 1 ? " run" : " runs")) +
               "</text>\n";
        std::string span;
        if (!h.runs.empty()) {
            const std::string first = begin_time(h.runs.front()), last = begin_time(h.runs.back());
            span = (first.empty() ? "?" : first) + " to " + (last.empty() ? "?" : last);
        }
        out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + 48) + "\" text-anchor=\"middle\" " +
               font + " font-size=\"11.5\" fill=\"#444\">" +
               xml_escape(h.sender_path + " with " + h.receiver_path + (span.empty() ? "" : "; " + span)) +
               "</text>\n";
        history_panel(out, h, top + 60, "Loss (% of the datagrams sent)", "Loss (%)",
                      [](const Measurement& m) { return m.loss_percent; }, has_loss_percent);
        history_panel(out, h, top + 240, "Jitter (RFC 3550)", "Jitter (ms)",
                      [](const Measurement& m) { return m.jitter; },
                      [](const Measurement& m) { return m.d_count > 0; });
        history_panel(out, h, top + 420, "PDV p95 - p50 (RFC 5481)", "PDV (ms)",
                      [](const Measurement& m) { return m.pdv_p95 - m.pdv_p50; },
                      [](const Measurement& m) { return m.d_count > 0; });
    }
    out += "</svg>\n";
    return out;
}

const char csv_heading[] = "direction,index,send_delay_ms,arrival_delay_ms,d_ms\n";

std::string render_svg(const std::vector<Measurement>& measurements) {
    const double height = panel_height * static_cast<double>(std::max<std::size_t>(1, measurements.size()));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(svg_width) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(svg_width) + " " + num(height) + "\">\n";
    out += "<title>pulsereport: delays as sent and as received over time, D, and how often each delay occurred</title>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t i = 0; i < measurements.size(); ++i)
        svg_panel(out, measurements[i], panel_height * static_cast<double>(i));
    out += "</svg>\n";
    return out;
}

}  // namespace pulse::report
