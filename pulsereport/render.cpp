// The figures as text for a person, JSON for a program, CSV for a
// spreadsheet and SVG for the eye.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report.h"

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

std::string direction_title(const Measurement& m) {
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
    case Alignment::sender_median:
        return "unknown: D is taken against the sender's median spacing of " +
               format_number(m.reference_spacing, 3) + " ms";
    case Alignment::none:
        return "none: no delay variation can be computed";
    }
    return "";
}

const char* alignment_name(Alignment alignment) {
    switch (alignment) {
    case Alignment::exact: return "exact";
    case Alignment::sender_median: return "sender_median";
    case Alignment::none: return "none";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Text

std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string record_state(const LogRecord& record) {
    return record.complete() ? "complete" : "unfinished";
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
    if (!m.loss_known) return "unknown (a record is unfinished)";
    if (m.more_received)
        return "unknown: " + std::to_string(m.extra) +
               " more datagrams received than sent (foreign senders or duplicates)";
    std::string text = std::to_string(m.lost) + " of " + std::to_string(m.sender.datagrams) +
                       " datagrams";
    if (m.has_loss_percent) text += " (" + format_number(m.loss_percent, 3) + " %)";
    return text;
}

void text_measurement(std::string& out, const Measurement& m) {
    const std::string time = begin_time(m);
    out += direction_title(m) + (time.empty() ? "" : ", begun " + time) + "\n";
    out += "  sender:   " + m.sender_path + ", record " + std::to_string(m.sender.index) + "\n";
    out += "  receiver: " + m.receiver_path + ", record " + std::to_string(m.receiver.index) + "\n\n";

    const auto row = [&](const std::string& label, const std::string& sent,
                         const std::string& received) {
        out += "  " + pad(label, 20) + pad(sent, 28) + received + "\n";
    };
    const LogRecord& s = m.sender;
    const LogRecord& r = m.receiver;
    row("", "sent", "received");
    row("begin time", s.has_begin ? (s.begin_time.empty() ? "(not rendered)" : s.begin_time) : "-",
        r.has_begin ? (r.begin_time.empty() ? "(not rendered)" : r.begin_time) : "-");
    row("client address", s.has_address ? address_text(s) : "-", r.has_address ? address_text(r) : "-");
    row("record", record_state(s), record_state(r));
    row("datagrams", count_or_dash(s.has_datagrams, s.datagrams),
        count_or_dash(r.has_datagrams, r.datagrams));
    row("bytes", count_or_dash(s.has_bytes, s.bytes), count_or_dash(r.has_bytes, r.bytes));
    row("payload size",
        m.sent.has_payload_size ? format_number(m.sent.payload_size, 2) + " bytes" : "-",
        m.received.has_payload_size ? format_number(m.received.payload_size, 2) + " bytes" : "-");
    row("elapsed", s.has_elapsed ? std::to_string(s.elapsed_ms) + " ms" : "-",
        r.has_elapsed ? std::to_string(r.elapsed_ms) + " ms" : "-");
    row("rate", m.sent.has_rate ? format_number(m.sent.datagrams_per_s, 2) + " datagrams/s" : "-",
        m.received.has_rate ? format_number(m.received.datagrams_per_s, 2) + " datagrams/s" : "-");
    if (m.sent.has_rate || m.received.has_rate)
        row("", m.sent.has_rate ? bit_rate_text(m.sent.bits_per_s) : "",
            m.received.has_rate ? bit_rate_text(m.received.bits_per_s) : "");
    out += "\n  loss                " + loss_text(m) + "\n\n";

    out += "  spacing (ms)    count    min      mean     median   p95      p99      max      stddev\n";
    out += summary_row("as sent", m.sent.spacing);
    out += summary_row("as received", m.received.spacing);

    out += "\n  delay variation (ms), " + std::string(d_definition) + "\n";
    out += "    alignment                 " + alignment_text(m) + "\n";
    if (!m.d.empty()) {
        const auto figure = [&](const std::string& label, const std::string& value) {
            out += "    " + pad(label, 26) + value + "\n";
        };
        figure("D values", std::to_string(m.d.size()) + ", min " + format_number(m.d_summary.min, 3) +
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
    if (!m.notes.empty()) {
        out += "\n  notes:\n";
        for (const std::string& note : m.notes) out += "    - " + note + "\n";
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

json side_json(const LogRecord& record, const std::string& path, const SideFigures& side) {
    json j;
    j["file"] = path;
    j["record"] = record.index;
    j["line"] = record.line;
    j["program"] = program_name(record.kind);
    j["complete"] = record.complete();
    j["begin_time"] = record.has_begin ? json(record.begin_time) : json(nullptr);
    j["client_address"] = record.has_address ? json(address_text(record)) : json(nullptr);
    j["datagrams"] = optional_count(record.has_datagrams, record.datagrams);
    j["bytes"] = optional_count(record.has_bytes, record.bytes);
    j["payload_size"] = side.has_payload_size ? json(side.payload_size) : json(nullptr);
    j["elapsed_ms"] = optional_count(record.has_elapsed, record.elapsed_ms);
    j["datagrams_per_s"] = side.has_rate ? json(side.datagrams_per_s) : json(nullptr);
    j["bits_per_s"] = side.has_rate ? json(side.bits_per_s) : json(nullptr);
    j["delay_count"] = record.delay_count;
    j["spacing_ms"] = summary_json(side.spacing);
    return j;
}

json measurement_json(const Measurement& m) {
    json j;
    j["direction"] = direction_name(m.direction);
    const std::string time = begin_time(m);
    j["begin_time"] = time.empty() ? json(nullptr) : json(time);
    const std::string client = client_address(m);
    j["client_address"] = client.empty() ? json(nullptr) : json(client);
    j["sender"] = side_json(m.sender, m.sender_path, m.sent);
    j["receiver"] = side_json(m.receiver, m.receiver_path, m.received);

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
    j["loss"] = loss;

    json v;
    v["definition"] = d_definition;
    v["alignment"] = alignment_name(m.alignment);
    v["reference_spacing_ms"] =
        m.alignment == Alignment::sender_median ? json(m.reference_spacing) : json(nullptr);
    const bool has_d = !m.d.empty();
    const auto value = [&](double x) { return has_d ? json(x) : json(nullptr); };
    v["d_ms"] = summary_json(m.d_summary);
    v["jitter_rfc3550_ms"] = value(m.jitter);
    v["mean_abs_d_ms"] = value(m.mean_abs_d);
    v["ipdv_ms"] = {{"p50", value(m.ipdv_p50)}, {"p95", value(m.ipdv_p95)}, {"p99", value(m.ipdv_p99)}};
    v["pdv_ms"] = {{"p50", value(m.pdv_p50)},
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
    std::string text = scan.path + ": ";
    if (!scan.has_kind) return text + "no records\n";
    return text + program_name(scan.kind) + " " + kind_label(scan.kind) + " log, " +
           std::to_string(scan.record_count) + (scan.record_count == 1 ? " record\n" : " records\n");
}

// ---------------------------------------------------------------------------
// SVG

std::string xml_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string num(double value) { return format_number(value, 1); }

// Appends one step of an SVG path ("L12.5 40.0"). Appending piece by piece
// rather than adding a one-letter literal to a temporary string: GCC 12 at
// -O3 cannot prove that such a temporary and the literal never overlap and
// warns (-Wrestrict) inside the library's concatenation.
void path_step(std::string& out, char command, double x, double y) {
    out += command;
    out += num(x);
    out += ' ';
    out += num(y);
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

struct Plot {
    double left, top, width, height;  // the plotting area in pixels
    double x_min, x_max, y_min, y_max;
    double x(double v) const { return left + (v - x_min) / (x_max - x_min) * width; }
    double y(double v) const { return top + height - (v - y_min) / (y_max - y_min) * height; }
};

void axes(std::string& out, const Plot& p, double x_step, double y_step, const std::string& x_label,
          const std::string& y_label) {
    out += "<g font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\" fill=\"#333\">\n";
    for (double v = std::ceil(p.y_min / y_step) * y_step; v <= p.y_max + y_step * 1e-9; v += y_step) {
        const double y = p.y(v);
        out += "<line x1=\"" + num(p.left) + "\" y1=\"" + num(y) + "\" x2=\"" + num(p.left + p.width) +
               "\" y2=\"" + num(y) + "\" stroke=\"#e4e4e4\"/>\n";
        out += "<text x=\"" + num(p.left - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
               format_number(v, 3) + "</text>\n";
    }
    for (double v = std::ceil(p.x_min / x_step) * x_step; v <= p.x_max + x_step * 1e-9; v += x_step) {
        const double x = p.x(v);
        out += "<line x1=\"" + num(x) + "\" y1=\"" + num(p.top + p.height) + "\" x2=\"" + num(x) +
               "\" y2=\"" + num(p.top + p.height + 5) + "\" stroke=\"#333\"/>\n";
        out += "<text x=\"" + num(x) + "\" y=\"" + num(p.top + p.height + 18) +
               "\" text-anchor=\"middle\">" + format_number(v, 3) + "</text>\n";
    }
    out += "<rect x=\"" + num(p.left) + "\" y=\"" + num(p.top) + "\" width=\"" + num(p.width) +
           "\" height=\"" + num(p.height) + "\" fill=\"none\" stroke=\"#333\"/>\n";
    out += "<text x=\"" + num(p.left + p.width / 2) + "\" y=\"" + num(p.top + p.height + 36) +
           "\" text-anchor=\"middle\" font-size=\"12\">" + xml_escape(x_label) + "</text>\n";
    const double ly = p.top + p.height / 2;
    out += "<text x=\"" + num(p.left - 48) + "\" y=\"" + num(ly) +
           "\" text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 " + num(p.left - 48) +
           " " + num(ly) + ")\">" + xml_escape(y_label) + "</text>\n";
    out += "</g>\n";
}

// The legend sits in the heading row above the plot, right-aligned, so it
// never hides a value.
void legend(std::string& out, double right, double baseline, const std::string& sent_label,
            const std::string& received_label) {
    out += "<g font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\" fill=\"#333\" "
           "text-anchor=\"end\">\n";
    const std::pair<const char*, const std::string*> items[] = {{received_colour, &received_label},
                                                                 {sent_colour, &sent_label}};
    double x = right;
    for (const auto& [colour, label] : items) {
        out += "<text x=\"" + num(x) + "\" y=\"" + num(baseline) + "\">" + xml_escape(*label) +
               "</text>\n";
        // About 5.7 px per character at this size.
        x -= 5.7 * static_cast<double>(label->size()) + 6;
        out += "<rect x=\"" + num(x - 14) + "\" y=\"" + num(baseline - 9) +
               "\" width=\"14\" height=\"10\" fill=\"" + colour + "\"/>\n";
        x -= 30;
    }
    out += "</g>\n";
}

// One series of delays against the datagram index. Up to a few points per
// pixel column it is drawn as it is; past that each column is summed up, so
// a million datagrams still make a small file.
void series(std::string& out, const Plot& p, const std::vector<std::uint32_t>& values,
            double first_index, const char* colour, double opacity, double line_width) {
    if (values.empty()) return;
    const std::size_t columns = static_cast<std::size_t>(p.width);
    const std::string style = std::string("fill=\"none\" stroke=\"") + colour +
                              "\" stroke-opacity=\"" + format_number(opacity, 2) + "\"";
    if (values.size() <= 2 * columns) {
        out += "<polyline " + style + " stroke-width=\"" + format_number(line_width, 1) + "\" stroke-linejoin=\"round\" points=\"";
        for (std::size_t i = 0; i < values.size(); ++i)
            out += num(p.x(first_index + static_cast<double>(i))) + "," + num(p.y(values[i])) + " ";
        out += "\"/>\n";
        if (values.size() <= 60) {
            for (std::size_t i = 0; i < values.size(); ++i)
                out += "<circle cx=\"" + num(p.x(first_index + static_cast<double>(i))) + "\" cy=\"" +
                       num(p.y(values[i])) + "\" r=\"" + format_number(line_width + 1, 1) + "\" fill=\"" + colour + "\"/>\n";
        }
        return;
    }
    struct Column {
        double x, low, high, mean;
    };
    std::vector<Column> shown;
    std::size_t i = 0;
    for (std::size_t column = 0; column < columns && i < values.size(); ++column) {
        const double last_index = p.x_min + (p.x_max - p.x_min) * static_cast<double>(column + 1) /
                                                static_cast<double>(columns);
        std::uint32_t low = UINT32_MAX, high = 0;
        double sum = 0;
        std::size_t n = 0;
        while (i < values.size() && first_index + static_cast<double>(i) <= last_index) {
            low = std::min(low, values[i]);
            high = std::max(high, values[i]);
            sum += values[i];
            ++n;
            ++i;
        }
        if (n == 0) continue;
        shown.push_back({p.left + static_cast<double>(column) + 0.5, p.y(low), p.y(high),
                         p.y(sum / static_cast<double>(n))});
    }
    // The range of each column as a pale band, its mean as a line: the two
    // series stay apart where they differ, and spikes still show.
    out += std::string("<path fill=\"") + colour + "\" fill-opacity=\"0.25\" stroke=\"none\" d=\"";
    for (std::size_t a = 0; a < shown.size();) {
        std::size_t b = a;
        while (b + 1 < shown.size() && shown[b + 1].x - shown[b].x < 1.5) ++b;
        path_step(out, 'M', shown[a].x - 0.5, shown[a].high - 0.5);
        for (std::size_t k = a; k <= b; ++k) path_step(out, 'L', shown[k].x, shown[k].high - 0.5);
        path_step(out, 'L', shown[b].x + 0.5, shown[b].high - 0.5);
        path_step(out, 'L', shown[b].x + 0.5, shown[b].low + 0.5);
        for (std::size_t k = b + 1; k-- > a;) path_step(out, 'L', shown[k].x, shown[k].low + 0.5);
        path_step(out, 'L', shown[a].x - 0.5, shown[a].low + 0.5);
        out += 'Z';
        a = b + 1;
    }
    out += "\"/>\n<polyline " + style + " stroke-width=\"1.5\" stroke-linejoin=\"round\" points=\"";
    for (const Column& c : shown) out += num(c.x) + "," + num(c.mean) + " ";
    out += "\"/>\n";
}

void no_data(std::string& out, const Plot& p, const std::string& text) {
    out += "<text x=\"" + num(p.left + p.width / 2) + "\" y=\"" + num(p.top + p.height / 2) +
           "\" text-anchor=\"middle\" font-family=\"DejaVu Sans, Verdana, sans-serif\" "
           "font-size=\"13\" fill=\"#777\">" +
           xml_escape(text) + "</text>\n";
}

constexpr double svg_width = 960;
constexpr double panel_height = 660;

std::string subtitle(const Measurement& m) {
    std::string text = "loss " + loss_text(m);
    if (!m.d.empty()) {
        text += "; jitter (RFC 3550) " + format_number(m.jitter, 3) + " ms; mean |D| " +
                format_number(m.mean_abs_d, 3) + " ms; PDV p95 - p50 " +
                format_number(m.pdv_p95 - m.pdv_p50, 3) + " ms";
    }
    if (m.alignment == Alignment::sender_median) text += "; D against the sender's median spacing";
    return text;
}

void svg_panel(std::string& out, const Measurement& m, double top) {
    const std::vector<std::uint32_t>& s = m.sender.delays;
    const std::vector<std::uint32_t>& r = m.receiver.delays;
    const std::string time = begin_time(m);
    const std::string font = "font-family=\"DejaVu Sans, Verdana, sans-serif\"";
    out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + 28) + "\" text-anchor=\"middle\" " +
           font + " font-size=\"17\" font-weight=\"bold\" fill=\"#111\">" +
           xml_escape(direction_title(m) + (time.empty() ? "" : ", begun " + time)) + "</text>\n";
    out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(top + 48) + "\" text-anchor=\"middle\" " +
           font + " font-size=\"11.5\" fill=\"#444\">" + xml_escape(subtitle(m)) + "</text>\n";

    const std::string sent_label = "as sent (" + std::to_string(s.size()) + " delays)";
    const std::string received_label = "as received (" + std::to_string(r.size()) + " delays)";

    // Delays per datagram. Datagram i's send delay is the sender's i-th
    // value; its arrival delay is the receiver's (i-1)-th.
    std::uint32_t highest = 0;
    for (const std::uint32_t v : s) highest = std::max(highest, v);
    for (const std::uint32_t v : r) highest = std::max(highest, v);
    const double count = static_cast<double>(std::max(s.size(), r.size() + 1));
    Plot line{70, top + 70, svg_width - 100, 250, 1, std::max(2.0, count), 0, 1};
    const double y_step = nice_step(std::max<double>(highest, 1), 5);
    line.y_max = std::max(y_step, std::ceil(highest / y_step) * y_step);
    if (line.y_max == highest) line.y_max += y_step;
    const double x_step = std::max(1.0, nice_step(line.x_max - line.x_min, 10));
    out += "<text x=\"" + num(line.left) + "\" y=\"" + num(line.top - 8) + "\" " + font +
           " font-size=\"12.5\" fill=\"#222\">Delay between successive datagrams" +
           (static_cast<double>(std::max(s.size(), r.size())) > 2 * line.width
                ? " (per " + format_number(count / line.width, 1) + " datagrams: mean as a line, range as a band)"
                : std::string()) +
           "</text>\n";
    axes(out, line, x_step, y_step, "Datagram number", "Delay (ms)");
    if (s.empty() && r.empty()) {
        no_data(out, line, "These records hold no delay values.");
    } else {
        // Point by point: sent wide and pale underneath, received narrow on
        // top, so that both stay visible where they agree. Summed up per
        // column: the steadier sent line goes on top of the received band.
        if (std::max(s.size(), r.size()) <= 2 * static_cast<std::size_t>(line.width)) {
            series(out, line, s, 1, sent_colour, 0.45, 4);
            series(out, line, r, 2, received_colour, 0.95, 1.5);
        } else {
            series(out, line, r, 2, received_colour, 0.95, 1.5);
            series(out, line, s, 1, sent_colour, 0.95, 1.5);
        }
        legend(out, line.left + line.width, line.top - 8, sent_label, received_label);
    }

    // Histogram of both: integer milliseconds make natural bins, grouped
    // when the range is wide.
    Plot bars{70, top + 390, svg_width - 100, 200, 0, 1, 0, 1};
    out += "<text x=\"" + num(bars.left) + "\" y=\"" + num(bars.top - 8) + "\" " + font +
           " font-size=\"12.5\" fill=\"#222\">How often each delay occurred</text>\n";
    if (s.empty() && r.empty()) {
        axes(out, bars, 1, 1, "Delay (ms)", "Datagrams");
        no_data(out, bars, "These records hold no delay values.");
        return;
    }
    std::uint32_t low = UINT32_MAX, high = 0;
    for (const auto* values : {&s, &r})
        for (const std::uint32_t v : *values) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    const double span = static_cast<double>(high) - static_cast<double>(low) + 1;
    const double bin = span <= 40 ? 1 : nice_step(span, 40);
    const double first = std::floor(low / bin) * bin;
    const std::size_t bins = static_cast<std::size_t>(std::floor((high - first) / bin)) + 1;
    std::vector<std::uint64_t> sent_bins(bins), received_bins(bins);
    for (const std::uint32_t v : s) ++sent_bins[static_cast<std::size_t>((v - first) / bin)];
    for (const std::uint32_t v : r) ++received_bins[static_cast<std::size_t>((v - first) / bin)];
    std::uint64_t tallest = 1;
    for (std::size_t i = 0; i < bins; ++i) tallest = std::max({tallest, sent_bins[i], received_bins[i]});
    bars.x_min = first - (bin == 1 ? 0.5 : 0);
    bars.x_max = first + static_cast<double>(bins) * bin - (bin == 1 ? 0.5 : 0);
    const double count_step = std::max(1.0, nice_step(static_cast<double>(tallest), 4));
    bars.y_max = std::ceil(static_cast<double>(tallest) / count_step) * count_step;
    axes(out, bars, std::max(bin, nice_step(bars.x_max - bars.x_min, 10)), count_step, "Delay (ms)",
         "Datagrams");
    const double bin_width = bars.width / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const double x = bars.left + static_cast<double>(i) * bin_width;
        const std::pair<const char*, std::uint64_t> halves[] = {{sent_colour, sent_bins[i]},
                                                                {received_colour, received_bins[i]}};
        for (int h = 0; h < 2; ++h) {
            if (halves[h].second == 0) continue;
            // A few datagrams among thousands still get a visible bar.
            const double y = std::min(bars.y(static_cast<double>(halves[h].second)),
                                      bars.top + bars.height - 2);
            out += "<rect x=\"" + num(x + bin_width * (0.1 + 0.4 * h)) + "\" y=\"" + num(y) +
                   "\" width=\"" + num(std::max(0.5, bin_width * 0.4)) + "\" height=\"" +
                   num(bars.top + bars.height - y) + "\" fill=\"" + halves[h].first + "\"/>\n";
        }
    }
    legend(out, bars.left + bars.width, bars.top - 8, sent_label, received_label);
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
    for (const Measurement& m : measurements) j["measurements"].push_back(measurement_json(m));
    return j.dump(2) + "\n";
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
                               pad(r.has_begin ? r.begin_time : "-", 26) + pad(record_state(r), 12) +
                               pad(count_or_dash(r.has_datagrams, r.datagrams), 12) +
                               pad(count_or_dash(r.has_bytes, r.bytes), 14) +
                               std::to_string(r.delay_count);
            out += line + "\n";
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
                                    {"elapsed_ms", optional_count(r.has_elapsed, r.elapsed_ms)},
                                    {"delay_count", r.delay_count}});
        }
        files.push_back(f);
    }
    return json{{"files", files}}.dump(2) + "\n";
}

bool write_csv(std::FILE* out, const std::vector<Measurement>& measurements) {
    bool ok = std::fputs("direction,index,send_delay_ms,arrival_delay_ms,d_ms\n", out) >= 0;
    for (const Measurement& m : measurements) {
        const std::vector<std::uint32_t>& s = m.sender.delays;
        const std::vector<std::uint32_t>& r = m.receiver.delays;
        const std::size_t arrived = m.receiver.has_delay_line ? r.size() + 1 : 0;
        const std::size_t rows = std::max(s.size(), arrived);
        const char* direction = direction_name(m.direction);
        for (std::size_t i = 1; i <= rows && ok; ++i) {
            char line[160];
            int n = std::snprintf(line, sizeof line, "%s,%zu,", direction, i);
            if (i <= s.size()) n += std::snprintf(line + n, sizeof line - n, "%u", s[i - 1]);
            line[n++] = ',';
            if (i >= 2 && i - 2 < r.size())
                n += std::snprintf(line + n, sizeof line - n, "%u", r[i - 2]);
            line[n++] = ',';
            if (i >= 2 && i - 2 < m.d.size()) {
                const std::string d = format_number(m.d[i - 2], 3);
                std::memcpy(line + n, d.data(), d.size());
                n += static_cast<int>(d.size());
            }
            line[n++] = '\n';
            ok = std::fwrite(line, 1, static_cast<std::size_t>(n), out) == static_cast<std::size_t>(n);
        }
    }
    return ok;
}

std::string render_svg(const std::vector<Measurement>& measurements) {
    const double height = panel_height * static_cast<double>(std::max<std::size_t>(1, measurements.size()));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(svg_width) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(svg_width) + " " + num(height) + "\">\n";
    out += "<title>pulsereport: delays as sent and as received</title>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t i = 0; i < measurements.size(); ++i)
        svg_panel(out, measurements[i], panel_height * static_cast<double>(i));
    out += "</svg>\n";
    return out;
}
