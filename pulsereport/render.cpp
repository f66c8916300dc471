// The figures as text for a person, JSON for a program and CSV for a
// spreadsheet.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "render_wording.h"
#include "report.h"

namespace pulse::report {

// Keys in the order a reader expects them, not alphabetical.
using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Text


std::string count_or_dash(const std::optional<std::uint64_t>& count) {
    // An absent count prints as "-", so a missing count stays distinct from a real zero, which
    // prints as "0".
    return count ? std::to_string(*count) : "-";
}

// Builds one row of the spacing table: label in 14 columns, count in 9, then seven figures in 9
// columns each. A zero count ends the row with a lone dash, whatever the source. RateSource::none
// ends it with the clock-tick remark instead of figures.
std::string summary_row(const std::string& label, const Summary& s, RateSource source = RateSource::record) {
    std::string row = "    " + pad(label, 14) + pad(std::to_string(s.count), 9);
    if (s.count == 0) return row + "-\n";
    if (source == RateSource::none) return row + "- (faster than the clock ticks)\n";
    // Each figure is rounded to at most two places by format_number, so 1.5 prints as "1.5" and
    // 2.0 as "2".
    for (const double v : {s.min, s.mean, s.median, s.p95, s.p99, s.max, s.stddev})
        row += pad(format_number(v, 2), 9);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    // Padding is trimmed first so the "(trace)" tag sits one space after the last figure and not
    // after a run of blanks.
    return row + (source == RateSource::trace ? " (trace)" : "") + "\n";
}


// The rate of one side as the text gives it: the figure, where it came
// from when not from the record, or why there is none.
std::string rate_cell(const SideFigures& side, const std::string& figure) {
    // A side with a rate shows the figure the caller built, tagged when it came from the trace. A
    // side without one shows "- (too short)" whenever any reason was recorded, and a bare dash
    // otherwise. The caller's figure is then dropped unread.
    if (side.rate) return figure + (side.rate->source == RateSource::trace ? " (trace)" : "");
    return side.rate_reason.empty() ? "-" : "- (too short)";
}

// The title and the two files.
void text_heading(std::string& out, const Measurement& m) {
    // An empty begin time leaves the ", begun" part out of the title altogether.
    const std::string time = terminal_text(begin_time(m));
    out += direction_title(m) + (time.empty() ? "" : ", begun " + time) + "\n";
    // Traced measurements carry no record numbers, so their file lines end at the path, as
    // side_json leaves out "record" and "line" for them.
    const auto record_of = [&](const LogRecord& record) {
        return traced(m) ? std::string() : ", record " + std::to_string(record.index);
    };
    out += "  sender:   " + terminal_text(m.sender_path) + record_of(m.sender) + "\n";
    out += "  receiver: " + terminal_text(m.receiver_path) + record_of(m.receiver) + "\n\n";

}

// The two records side by side: what each holds and its rates.
void text_sides(std::string& out, const Measurement& m) {
    // Column widths: label 20, sent 28, and the received value takes the rest of the line.
    const auto row = [&](const std::string& label, const std::string& sent,
                         const std::string& received) {
        out += "  " + pad(label, 20) + pad(sent, 28) + received + "\n";
    };
    const LogRecord& s = m.sender;
    const LogRecord& r = m.receiver;
    row("", "sent", "received");
    // Three states: no begin time gives "-", a present but empty one gives "(not rendered)", and
    // any other value is escaped for the terminal.
    const auto begun = [](const LogRecord& record) -> std::string {
        if (!record.begin_time) return "-";
        return record.begin_time->empty() ? "(not rendered)" : terminal_text(*record.begin_time);
    };
    row("begin time", begun(s), begun(r));
    row("client address", s.client_address ? address_text(s) : "-", r.client_address ? address_text(r) : "-");
    row("record", record_state(s), record_state(r));
    row("datagrams", count_or_dash(s.datagrams),
        count_or_dash(r.datagrams));
    row("bytes", count_or_dash(s.bytes), count_or_dash(r.bytes));
    row("payload size",
        m.sent.payload_size ? format_number(*m.sent.payload_size, 2) + " bytes" : "-",
        m.received.payload_size ? format_number(*m.received.payload_size, 2) + " bytes" : "-");
    row("elapsed", s.elapsed_ticks ? std::to_string(*s.elapsed_ticks) + " " + unit(m) : "-",
        r.elapsed_ticks ? std::to_string(*r.elapsed_ticks) + " " + unit(m) : "-");
    // A side without a rate shows none of these figures.
    const Rate zero{};
    // The zero Rate lets both rate rows be formatted in one shape. rate_cell throws those figures
    // away for a side whose rate is absent.
    const Rate& sent_rate = m.sent.rate ? *m.sent.rate : zero;
    const Rate& received_rate = m.received.rate ? *m.received.rate : zero;
    row("rate", rate_cell(m.sent, format_number(sent_rate.datagrams_per_s, 2) + " datagrams/s"),
        rate_cell(m.received, format_number(received_rate.datagrams_per_s, 2) + " datagrams/s"));
    // The payload and IP rows, and the header footnote under them, appear only when at least one
    // side has a rate. The footnote's byte count comes from ip_udp_header_bytes for the
    // measurement's address family.
    if (m.sent.rate || m.received.rate) {
        row("payload rate", rate_cell(m.sent, bit_rate_text(sent_rate.bits_per_s)),
            rate_cell(m.received, bit_rate_text(received_rate.bits_per_s)));
        row("IP rate", rate_cell(m.sent, bit_rate_text(sent_rate.ip_bits_per_s)),
            rate_cell(m.received, bit_rate_text(received_rate.ip_bits_per_s)));
        out += "  " + pad("", 20) + "(IP rate: payload and " +
               std::to_string(ip_udp_header_bytes(m.address_family)) + " bytes of IPv" +
               std::to_string(m.address_family) + " and UDP header per datagram)\n";
    }
}

// Loss and, where the alignment was inferred, the datagrams lost.
void text_loss(std::string& out, const Measurement& m) {
    // counted_loss may be null. The "exact" remark is added only when a counted loss exists and is
    // above zero.
    const Lost* lost = counted_loss(m);
    out += "\n  loss                " + loss_text(m) +
           (lost != nullptr && lost->count > 0 ? " (exact: the two summaries' counts)" : "") + "\n";
    // Lost datagrams are listed only when the alignment was inferred and at least one run was
    // found.
    if (m.alignment == Alignment::inferred && m.loss_runs && !m.loss_runs->empty()) {
        // The first few runs; the JSON has them all.
        constexpr std::size_t shown = 12;
        std::string where;
        // Each run prints as "first-last", or as a single number when it covers one datagram. For
        // example, runs {3,3} and {7,9} print as "3, 7-9".
        for (std::size_t i = 0; i < m.loss_runs->size() && i < shown; ++i) {
            const auto& [first, last] = (*m.loss_runs)[i];
            where += (i == 0 ? "" : ", ") + std::to_string(first) +
                     (last == first ? "" : "-" + std::to_string(last));
        }
        // When loss_runs_total passes the 12 shown, the line ends with the total count of runs
        // after an ellipsis.
        if (loss_runs_total(m) > shown) where += ", ... (" + std::to_string(loss_runs_total(m)) + " runs)";
        out += "  lost datagrams      " + where + " (inferred, by the sender's numbering)\n";
    }
    out += "\n";

}

// The spacing of each side, then the delay variation.
void text_variation(std::string& out, const Measurement& m) {
    // The heading's column starts match summary_row's pads: 14 for the label, then 9 for each
    // column.
    out += "  spacing (" + std::string(unit(m)) +
           ")    count    min      mean     median   p95      p99      max      stddev\n";
    out += summary_row("as sent", m.sent.spacing, m.sent.spacing_source);
    out += summary_row("as received", m.received.spacing, m.received.spacing_source);

    out += "\n  delay variation (" + std::string(unit(m)) + "), " + std::string(d_definition) + "\n";
    out += "    alignment                 " + alignment_text(m) + "\n";
    // The clock skew line appears only when skew_text has something to say.
    if (const std::string skew = skew_text(m); !skew.empty()) out += "    clock skew                " + skew + "\n";
    // No D values means no delay variation figures at all, only the alignment and skew lines
    // above.
    if (m.d_count > 0) {
        // Under loss a figure says in its line what it rests on: the best
        // alignment alone, or a range over where the uncertain losses lie.
        const auto figure = [&](const std::string& label, const std::string& value, bool ranged) {
            // Measurements whose alignment was not inferred get no tag. Inferred ones are tagged
            // as a range when the places of the uncertain losses disagree on the figure, and as
            // inferred otherwise.
            const std::string tag = m.alignment != Alignment::inferred ? ""
                                    : ranged ? " (range over where the losses could lie)"
                                             : " (inferred)";
            // The tag goes in front of the first run of three spaces, so it follows the number and
            // precedes the explanation. For example, "0.4   as D-ITG reports it" becomes "0.4
            // (inferred)   as D-ITG reports it". Without such a gap the tag goes at the end.
            const std::size_t gap = value.find("   ");
            out += "    " + pad(label, 26) +
                   (gap == std::string::npos ? value + tag : value.substr(0, gap) + tag + value.substr(gap)) + "\n";
        };
        // Each getter picks one figure out of a VariationFigures, and figure_range gathers it
        // across the alignments the losses allow.
        const auto range = [&](FigureOf get) { return figure_range(m, get); };
        const FigureRange jitter = range([](const VariationFigures& f) { return f.jitter; });
        const FigureRange mean_abs = range([](const VariationFigures& f) { return f.mean_abs_d; });
        const FigureRange ipdv[] = {range([](const VariationFigures& f) { return f.ipdv_p50; }),
                                    range([](const VariationFigures& f) { return f.ipdv_p95; }),
                                    range([](const VariationFigures& f) { return f.ipdv_p99; })};
        // The p95 - p50 getter subtracts inside each alignment. Its range is therefore the range
        // of the differences, not the difference of the two ranges.
        const FigureRange pdv[] = {range([](const VariationFigures& f) { return f.pdv_p50; }),
                                   range([](const VariationFigures& f) { return f.pdv_p95; }),
                                   range([](const VariationFigures& f) { return f.pdv_p99; }),
                                   range([](const VariationFigures& f) { return f.pdv_p95 - f.pdv_p50; })};
        // The D summary is never tagged as a range, since it is passed false.
        figure("D values",
               std::to_string(m.d_count) + ", min " + format_number(m.d_summary.min, 3) + ", mean " +
                   format_number(m.d_summary.mean, 3) + ", max " + format_number(m.d_summary.max, 3),
               false);
        figure("jitter (RFC 3550)", figure_text(jitter, 3) + "   J += (|D| - J) / 16, as iperf reports it",
               is_range(jitter));
        figure("mean |D|", figure_text(mean_abs, 3) + "   as D-ITG reports it", is_range(mean_abs));
        // The IPDV line counts as ranged if any one of its three percentiles is.
        figure("IPDV (RFC 5481)",
               "p50 " + figure_text(ipdv[0], 3) + ", p95 " + figure_text(ipdv[1], 3) + ", p99 " +
                   figure_text(ipdv[2], 3) + "   percentiles of D",
               std::any_of(std::begin(ipdv), std::end(ipdv), is_range));
        figure("PDV (RFC 5481)",
               "p50 " + figure_text(pdv[0], 3) + ", p95 " + figure_text(pdv[1], 3) + ", p99 " +
                   figure_text(pdv[2], 3) + ", p95 - p50 " + figure_text(pdv[3], 3),
               std::any_of(std::begin(pdv), std::end(pdv), is_range));
        out += "    " + pad("", 26) + "PDV: the running sum of D (relative one-way delay) minus its minimum\n";
        // The bound note appears only when the percentiles were estimated, that is when
        // percentile_bound is above zero.
        if (m.percentile_bound > 0)
            out += "    " + pad("", 26) + "IPDV and PDV within " + format_number(m.percentile_bound, 3) +
                   " of the exact percentiles: their values spread too widely to count exactly in one reading\n";
    }
}

void text_notes(std::string& out, const Measurement& m) {
    // Each note is worded by note_text and escaped for the terminal. The header appears only when
    // there is at least one note.
    const std::vector<Note> notes = reader_notes(m);
    if (!notes.empty()) {
        out += "\n  notes:\n";
        for (const Note& note : notes) out += "    - " + terminal_text(note_text(note)) + "\n";
    }
}

void text_measurement(std::string& out, const Measurement& m) {
    // The parts run in this fixed order, each appending to the same string.
    for (void (*part)(std::string&, const Measurement&) :
         {text_heading, text_sides, text_loss, text_variation, text_notes})
        part(out, m);
}

// ---------------------------------------------------------------------------
// JSON

json optional_count(const std::optional<std::uint64_t>& count) { return count ? json(*count) : json(nullptr); }

// With a zero count, or given false, the count is kept but all seven figures become null. This
// lets a reader tell "no data" from "zero".
json summary_json(const Summary& s, bool given = true) {
    json j = {{"count", s.count}};
    for (const auto& [name, value] :
         {std::pair<const char*, double>{"min", s.min}, {"mean", s.mean}, {"median", s.median},
          {"p95", s.p95}, {"p99", s.p99}, {"max", s.max}, {"stddev", s.stddev}})
        j[name] = s.count > 0 && given ? json(value) : json(nullptr);
    // Only where the percentiles are not exact.
    if (s.count > 0 && given && s.bound > 0) j["percentile_bound"] = s.bound;
    return j;
}

// RateSource::none becomes JSON null rather than a name.
json source_json(RateSource source) {
    switch (source) {
    case RateSource::record: return "record";
    case RateSource::trace: return "trace";
    case RateSource::none: break;
    }
    return nullptr;
}

json lost_json(const Measurement& m) {
    // Null when counted_loss has no counted figure, such as when the loss is unknown.
    return counted_loss(m) != nullptr ? json(counted_loss(m)->count) : json(nullptr);
}

// Keys keep this insertion order because json is ordered_json. The spacing and elapsed keys carry
// the measurement's unit in their names.
json side_json(const Measurement& m, const LogRecord& record, const std::string& path, const SideFigures& side) {
    const std::string u = unit(m);
    json j;
    j["file"] = path;
    // For traced measurements "record" and "line" are left out altogether, not set to null.
    if (!traced(m)) {
        j["record"] = record.index;
        j["line"] = record.line;
    }
    j["program"] = program_name(record.kind);
    j["complete"] = record.complete();
    j["begin_time"] = record.begin_time ? json(*record.begin_time) : json(nullptr);
    j["client_address"] = record.client_address ? json(address_text(record)) : json(nullptr);
    j["datagrams"] = optional_count(record.datagrams);
    j["bytes"] = optional_count(record.bytes);
    j["payload_size"] = side.payload_size ? json(*side.payload_size) : json(nullptr);
    j["elapsed_" + u] = optional_count(record.elapsed_ticks);
    j["datagrams_per_s"] = side.rate ? json(side.rate->datagrams_per_s) : json(nullptr);
    j["bits_per_s"] = side.rate ? json(side.rate->bits_per_s) : json(nullptr);
    j["ip_bits_per_s"] = side.rate ? json(side.rate->ip_bits_per_s) : json(nullptr);
    // With no rate, the source goes through RateSource::none and prints as null.
    j["rate_source"] = source_json(side.rate ? side.rate->source : RateSource::none);
    j["rate_reason"] = side.rate_reason.empty() ? json(nullptr) : json(side.rate_reason);
    j["stream_datagrams_per_s"] = side.stream_rate ? json(side.stream_rate->datagrams_per_s) : json(nullptr);
    j["stream_bits_per_s"] = side.stream_rate ? json(side.stream_rate->bits_per_s) : json(nullptr);
    j["stream_rate_source"] = source_json(side.stream_rate ? side.stream_rate->source : RateSource::none);
    j["stream_rate_reason"] = side.stream_rate_reason.empty() ? json(nullptr) : json(side.stream_rate_reason);
    j["delay_count"] = record.delay_count;
    // The spacing figures are nulled when the side's spacing has no source. Its count is still
    // kept.
    j["spacing_" + u] = summary_json(side.spacing, side.spacing_source != RateSource::none);
    // A side with no spacing values reports a null source, even if a source was set.
    j["spacing_source"] = source_json(side.spacing.count > 0 ? side.spacing_source : RateSource::none);
    j["spacing_reason"] = side.spacing_reason.empty() ? json(nullptr) : json(side.spacing_reason);
    j["damaged"] = record.damage.has_value();
    j["damage"] = record.damage ? json(record.damage->text) : json(nullptr);
    return j;
}

// A long record's loss runs reach 100,000 [first, last] pairs, and as a
// tree of JSON values they would cost tens of MiB: the tree holds this
// marker (and the measurement's place) instead, and the runs are written
// out by hand where it lies, as the tree would have printed them.
constexpr char runs_marker[] = "\x01loss runs ";
// The marker as it reads in the printed tree, behind its key: quotes are
// escaped inside strings, so no text a log or a path brings can match it.
constexpr char runs_marker_printed[] = "\"runs\": \"\\u0001loss runs ";

// place is this measurement's index in the whole list given to render_json. render_json reads it
// back from the marker to find the loss runs to print.
json measurement_json(const Measurement& m, std::size_t place) {
    json j;
    j["direction"] = direction_name(m.direction);
    const std::string time = begin_time(m);
    j["begin_time"] = time.empty() ? json(nullptr) : json(time);
    const std::string client = client_address(m);
    j["client_address"] = client.empty() ? json(nullptr) : json(client);
    j["sender"] = side_json(m, m.sender, m.sender_path, m.sent);
    j["receiver"] = side_json(m, m.receiver, m.receiver_path, m.received);

    json loss;
    loss["known"] = m.loss.has_value();
    loss["sent"] = optional_count(m.sender.datagrams);
    loss["received"] = optional_count(m.receiver.datagrams);
    // surplus is non-null exactly when the receiver counted more datagrams than the sender sent,
    // and then "extra" below carries the surplus.
    loss["more_received_than_sent"] = surplus(m) != nullptr;
    loss["lost"] = lost_json(m);
    loss["lost_percent"] = has_loss_percent(m) ? json(loss_percent(m)) : json(nullptr);
    loss["extra"] = surplus(m) != nullptr ? json(surplus(m)->extra) : json(nullptr);
    // Where the losses were, as [first, last] runs of the sender's 1-based
    // numbers, when the alignment tells.
    if (m.loss_runs) {
        // An empty run list is stored as a real empty array. A non-empty one is stored as the
        // marker string followed by the decimal place, which render_json replaces with the runs
        // while printing.
        loss["runs"] = m.loss_runs->empty() ? json::array() : json(runs_marker + std::to_string(place));
        loss["runs_total"] = loss_runs_total(m);
    } else {
        // Null, not an empty array, when the alignment gives no runs at all.
        loss["runs"] = nullptr;
        loss["runs_total"] = nullptr;
    }
    j["loss"] = loss;

    json v;
    v["definition"] = d_definition;
    v["alignment"] = alignment_name(m.alignment);
    // D is no longer taken against the sender's median spacing.
    const std::string u = unit(m);
    // The key stays in the output as null, so readers expecting it still find it.
    v["reference_spacing_" + u] = nullptr;
    v["alignment_confidence"] = m.confidence ? confidence_json(*m.confidence) : json(nullptr);
    const bool has_d = m.d_count > 0;
    // Every plain figure is null when there are no D values.
    const auto value = [&](double x) { return has_d ? json(x) : json(nullptr); };
    // A figure, or [low, high] where the places the uncertain losses could
    // take disagree on it.
    const auto ranged = [&](FigureOf get) {
        // The range is computed before the D check, but it is used only when D values exist.
        // Otherwise the figure is null.
        const FigureRange r = figure_range(m, get);
        if (!has_d) return json(nullptr);
        // A ranged figure prints as a two-element [low, high] array. Otherwise it prints as the
        // single best value.
        return is_range(r) ? json::array({r.low, r.high}) : json(r.best);
    };
    // summary_json nulls the D figures itself when d_summary's count is zero.
    v["d_" + u] = summary_json(m.d_summary);
    v["jitter_rfc3550_" + u] = ranged([](const VariationFigures& f) { return f.jitter; });
    v["mean_abs_d_" + u] = ranged([](const VariationFigures& f) { return f.mean_abs_d; });
    v["ipdv_" + u] = {{"p50", ranged([](const VariationFigures& f) { return f.ipdv_p50; })},
                      {"p95", ranged([](const VariationFigures& f) { return f.ipdv_p95; })},
                      {"p99", ranged([](const VariationFigures& f) { return f.ipdv_p99; })}};
    v["pdv_" + u] = {{"p50", ranged([](const VariationFigures& f) { return f.pdv_p50; })},
                     {"p95", ranged([](const VariationFigures& f) { return f.pdv_p95; })},
                     {"p99", ranged([](const VariationFigures& f) { return f.pdv_p99; })},
                     {"p95_minus_p50", ranged([](const VariationFigures& f) { return f.pdv_p95 - f.pdv_p50; })}};
    // Only where the percentiles are not exact.
    if (has_d && m.percentile_bound > 0) v["percentile_bound_" + u] = m.percentile_bound;
    // How much faster the receiver's clock ran than the sender's, and
    // whether the figures above are without that drift; the PDV as read
    // keeps it in (the same figures when nothing was taken out).
    v["clock_skew_ppm"] = m.skew && m.skew->ppm ? json(*m.skew->ppm) : json(nullptr);
    // The skew state is null when there is no skew at all, while the ppm figure above is also null
    // whenever a skew state lacks one.
    v["clock_skew"] = m.skew ? json(skew_state_name(m.skew->state)) : json(nullptr);
    const std::string skew_why = skew_reason(m);
    v["clock_skew_reason"] = skew_why.empty() ? json(nullptr) : json(skew_why);
    // Without a separate as-read PDV, the corrected PDV figures are reused. The two blocks then
    // match, as the comment above promises.
    const Measurement::Pdv as_read = m.pdv_as_read.value_or(Measurement::Pdv{m.pdv_p50, m.pdv_p95, m.pdv_p99});
    v["pdv_as_read_" + u] = {{"p50", value(as_read.p50)},
                             {"p95", value(as_read.p95)},
                             {"p99", value(as_read.p99)},
                             {"p95_minus_p50", value(as_read.p95 - as_read.p50)}};
    j["delay_variation"] = v;
    // The sentences alone, as before codes were given; "coded_notes" adds
    // the rate notes that "rate_reason" already gives.
    j["notes"] = json::array();
    // "notes" holds only the measurement's own notes.
    for (const Note& note : m.notes) j["notes"].push_back(note_text(note));
    j["coded_notes"] = json::array();
    // "coded_notes" holds reader_notes, which follows those same notes with the rate notes.
    for (const Note& note : reader_notes(m)) j["coded_notes"].push_back(note_json(note));
    return j;
}

// ---------------------------------------------------------------------------
// Listing

std::string kind_label(LogKind kind) {
    // A kind's label joins the name of its direction and its role with a space.
    return std::string(direction_name(direction_of(kind))) + " " + role_name(kind);
}

// A scan with no kind found reads "no records". Otherwise it gives program, label and count, with
// "record" for exactly one.
std::string file_heading(const LogScan& scan) {
    std::string text = terminal_text(scan.path) + ": ";
    if (!scan.kind) return text + "no records\n";
    return text + program_name(*scan.kind) + " " + kind_label(*scan.kind) + " log, " +
           std::to_string(scan.record_count) + (scan.record_count == 1 ? " record\n" : " records\n");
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

// Measurements are separated by one blank line, with none before the first.
std::string render_text(const std::vector<Measurement>& measurements) {
    std::string out;
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        if (i > 0) out += "\n";
        text_measurement(out, measurements[i]);
    }
    return out;
}

namespace {

// Writes the decimal digits of value at `at` without a terminator and returns their count. Twenty
// places hold the largest 64-bit value. Digits are made lowest first, then copied reversed: 305 is
// built as "503" and written as "305". The do-while gives zero its one digit.
std::size_t put_count(char* at, std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    for (std::size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
    return n;
}

// The runs as an array printed with two spaces a level, its own line
// starting `indent` spaces in; handed on in pieces of bounded size.
bool write_runs(const LossRuns& runs, std::size_t indent, const JsonSink& sink) {
    // The opening bracket carries no indent, because it follows the "runs" key on the key's own
    // line, as dump would print it.
    std::string piece = "[\n";
    // dump(2) puts each pair's brackets two spaces in from the key and each number four. With the
    // key at column 8, pair brackets land at 10 and numbers at 12.
    const std::string inner(indent + 2, ' '), value(indent + 4, ' ');
    for (std::size_t i = 0; i < runs.size(); ++i) {
        char number[20];
        piece += inner;
        piece += "[\n";
        piece += value;
        piece.append(number, put_count(number, runs[i].first));
        piece += ",\n";
        piece += value;
        piece.append(number, put_count(number, runs[i].second));
        piece += '\n';
        piece += inner;
        // Every pair but the last is followed by a comma, as dump prints array elements.
        piece += i + 1 < runs.size() ? "],\n" : "]\n";
        // Pieces are handed on once they reach 64 KiB, so only about that much of the runs is held
        // as text at a time.
        if (piece.size() >= (std::size_t(1) << 16)) {
            if (!sink(piece)) return false;
            piece.clear();
        }
    }
    // The closing bracket lines up under the key. No newline follows, because the rest of the
    // printed tree, a comma or a line break, comes next.
    piece.append(indent, ' ');
    piece += ']';
    // The last piece is passed even when it holds only the closing bracket. Its result is the
    // function's result.
    return sink(piece);
}

}  // namespace

// Log measurements go under "measurements" and traced ones under "traces". Both loops pass the
// index into the full list, so each marker's place finds its own measurement. "traces" is created
// only when a traced measurement exists, since push_back turns a null value into an array.
bool render_json(const std::vector<Measurement>& measurements, const JsonSink& sink) {
    json j;
    j["measurements"] = json::array();
    for (std::size_t i = 0; i < measurements.size(); ++i)
        if (!traced(measurements[i])) j["measurements"].push_back(measurement_json(measurements[i], i));
    // The traces' figures, in microseconds, beside the logs'.
    for (std::size_t i = 0; i < measurements.size(); ++i)
        if (traced(measurements[i])) j["traces"].push_back(measurement_json(measurements[i], i));
    // The replace handler swaps invalid UTF-8 from logs or paths for U+FFFD instead of throwing.
    const std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    const std::string_view marker = runs_marker_printed;
    std::size_t done = 0;
    // Each search starts after the last marker handled, so the text between markers is passed on
    // exactly once.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, done)) {
        // The key's column, at minus line, becomes write_runs' indent, so the hand-written array
        // matches dump's layout.
        const std::size_t line = text.rfind('\n', at) + 1;  // the document never starts with a key
        // value points at the opening quote of the marker string, just past `"runs": `. Everything
        // before it is sent unchanged.
        const std::size_t value = at + sizeof "\"runs\": " - 1;
        // The decimal digits after the marker give the place that measurement_json stored.
        std::size_t end = at + marker.size(), place = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            place = place * 10 + static_cast<std::size_t>(text[end++] - '0');
        if (!sink(std::string_view(text).substr(done, value - done)) ||
            !write_runs(*measurements.at(place).loss_runs, at - line, sink))
            return false;
        // The marker ends with its digits and a closing quote. Skipping one more character drops
        // that quote, so the array stands in for the whole quoted string.
        done = end + 1;  // past the closing quote
    }
    // Whatever follows the last marker, or the whole text when there is none, is passed on in one
    // piece.
    return sink(std::string_view(text).substr(done));
}

std::string render_json(const std::vector<Measurement>& measurements) {
    std::string out;
    // The sink accepts every piece, so the whole document is collected.
    render_json(measurements, [&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

// Files are separated by a blank line. A file without listed records gets only its heading line.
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
                               pad(r.begin_time ? terminal_text(*r.begin_time) : "-", 26) + pad(record_state(r), 12) +
                               pad(count_or_dash(r.datagrams), 12) +
                               pad(count_or_dash(r.bytes), 14) +
                               std::to_string(r.delay_count);
            out += line + "\n";
            // A damaged record gets a second, deeper-indented line with its damage text, escaped
            // for the terminal.
            if (r.damage) out += "        damaged at " + terminal_text(r.damage->text) + "\n";
        }
    }
    return out;
}

// Without a kind, program, direction and role are each null. "records" is still an empty array.
std::string render_listing_json(const std::vector<LogScan>& scans) {
    json files = json::array();
    for (const LogScan& scan : scans) {
        json f;
        f["file"] = scan.path;
        f["program"] = scan.kind ? json(program_name(*scan.kind)) : json(nullptr);
        f["direction"] = scan.kind ? json(direction_name(direction_of(*scan.kind))) : json(nullptr);
        f["role"] = scan.kind ? json(role_name(*scan.kind)) : json(nullptr);
        f["records"] = json::array();
        for (const LogRecord& r : scan.listing) {
            f["records"].push_back({{"record", r.index},
                                    {"line", r.line},
                                    {"complete", r.complete()},
                                    {"begin_time", r.begin_time ? json(*r.begin_time) : json(nullptr)},
                                    {"client_address", r.client_address ? json(address_text(r)) : json(nullptr)},
                                    {"datagrams", optional_count(r.datagrams)},
                                    {"bytes", optional_count(r.bytes)},
                                    {"elapsed_ms", optional_count(r.elapsed_ticks)},
                                    {"delay_count", r.delay_count},
                                    {"damaged", r.damage.has_value()},
                                    {"damage", r.damage ? json(r.damage->text) : json(nullptr)}});
        }
        files.push_back(f);
    }
    // This output is built whole as text, unlike render_json's sink form.
    return json{{"files", files}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------
// History

std::string render_history_text(const std::vector<History>& histories) {
    std::string out;
    for (const History& h : histories) {
        if (!out.empty()) out += "\n";
        // The run count takes "run" for exactly one and "runs" otherwise.
        out += history_title(h) + ": " + terminal_text(h.sender_path) + " (sender) with " +
               terminal_text(h.receiver_path) + " (receiver), " +
               std::to_string(h.runs.size()) + (h.runs.size() == 1 ? " run\n" : " runs\n");
        out += "  " + pad("#", 6) + pad("begin time", 26) + pad("sent", 12) + pad("received", 12) +
               pad("loss %", 10) + pad("jitter ms", 11) + pad("PDV p95-p50 ms", 16) + pad("alignment", 15) +
               "records\n";
        for (const Measurement& m : h.runs) {
            const std::string time = begin_time(m);
            // Rows pair records by number. A row shows one number when both sides agree, and
            // "sender/receiver" (e.g. "4/5") when they differ.
            const std::string index = m.sender.index == m.receiver.index
                                          ? std::to_string(m.sender.index)
                                          : std::to_string(m.sender.index) + "/" + std::to_string(m.receiver.index);
            // Loss, jitter and PDV spread show dashes when the loss percent or the D values are
            // missing, rounded to three places otherwise.
            std::string line = "  " + pad(index, 6) + pad(time.empty() ? "-" : terminal_text(time), 26) +
                               pad(count_or_dash(m.sender.datagrams), 12) +
                               pad(count_or_dash(m.receiver.datagrams), 12) +
                               pad(has_loss_percent(m) ? format_number(loss_percent(m), 3) : "-", 10) +
                               pad(m.d_count > 0 ? format_number(m.jitter, 3) : "-", 11) +
                               pad(m.d_count > 0 ? format_number(m.pdv_p95 - m.pdv_p50, 3) : "-", 16) +
                               pad(alignment_name(m.alignment), 15) + runs_state(m);
            out += line + "\n";
        }
        // Only the last row is checked for different numbers. The remark appears once, after the
        // table.
        if (!h.runs.empty() && h.runs.back().sender.index != h.runs.back().receiver.index)
            out += "  (the files hold different numbers of records; rows pair them by their number)\n";
    }
    return out;
}

// Each history keeps its direction and both paths beside its runs. Missing figures become null, as
// in the single-measurement JSON.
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
                            {"sent", optional_count(m.sender.datagrams)},
                            {"received", optional_count(m.receiver.datagrams)},
                            {"lost", lost_json(m)},
                            {"lost_percent", has_loss_percent(m) ? json(loss_percent(m)) : json(nullptr)},
                            {"jitter_rfc3550_ms", has_d ? json(m.jitter) : json(nullptr)},
                            {"pdv_p95_minus_p50_ms", has_d ? json(m.pdv_p95 - m.pdv_p50) : json(nullptr)},
                            {"alignment", alignment_name(m.alignment)},
                            {"sender_complete", m.sender.complete()},
                            {"receiver_complete", m.receiver.complete()},
                            {"damaged", m.sender.damage || m.receiver.damage}});
        }
        all.push_back({{"direction", direction_name(h.direction)},
                       {"sender_file", h.sender_path},
                       {"receiver_file", h.receiver_path},
                       {"runs", runs}});
    }
    return json{{"history", all}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// One header, then one row per run across all histories. Missing values are empty fields, and
// figures keep up to six places. The begin time goes through csv_field, while the other fields are
// numbers or fixed names.
std::string render_history_csv(const std::vector<History>& histories) {
    std::string out =
        "direction,sender_record,receiver_record,begin_time,sent,received,loss_percent,jitter_ms,"
        "pdv_p95_minus_p50_ms,alignment\n";
    for (const History& h : histories)
        for (const Measurement& m : h.runs) {
            const bool has_d = m.d_count > 0;
            out += std::string(direction_name(h.direction)) + "," + std::to_string(m.sender.index) + "," +
                   std::to_string(m.receiver.index) + "," + csv_field(begin_time(m)) + "," +
                   (m.sender.datagrams ? std::to_string(*m.sender.datagrams) : "") + "," +
                   (m.receiver.datagrams ? std::to_string(*m.receiver.datagrams) : "") + "," +
                   (has_loss_percent(m) ? format_number(loss_percent(m), 6) : "") + "," +
                   (has_d ? format_number(m.jitter, 6) : "") + "," +
                   (has_d ? format_number(m.pdv_p95 - m.pdv_p50, 6) : "") + "," +
                   alignment_name(m.alignment) + "\n";
        }
    return out;
}

}  // namespace pulse::report
