// The figures as SVG for the eye: a measurement's picture and the history
// of many runs.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render_wording.h"
#include "report.h"

namespace pulse::report {

namespace {

// ---------------------------------------------------------------------------
// SVG

std::string num(double value) { return format_number(value, 1); }

// Appends one step of an SVG path ("L12.5 40.0", "h3.5"). Appending piece by
// piece rather than adding a one-letter literal to a temporary string: GCC
// 12 at -O3 cannot prove that such a temporary and the literal never
// overlap and warns (-Wrestrict) inside the library's concatenation.
void path_step(std::string& out, char command, double x, double y) {
    // Writes the command letter with no separator before it, then x, a space and y, each through
    // num with one decimal.
    out += command;
    out += num(x);
    out += ' ';
    out += num(y);
}

// Single-value form for the horizontal and vertical steps h and V.
void path_step(std::string& out, char command, double value) {
    out += command;
    out += num(value);
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `parts` pieces.
double nice_step(double range, int parts) {
    // A zero or negative range gives step 1, so log10 is never taken of zero or a negative number.
    if (range <= 0) return 1;
    const double raw = range / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    // Worked example: range 120 in 4 parts gives raw 30, power 10 and fraction 3, which rounds up
    // to 5, so the step is 50. Raw 7 gives fraction 7, which becomes 10, so the step is 10.
    const double step = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    return step * power;
}

// Sent and received keep the same colours in every plot and legend. The D colour is also the line
// colour of the history panels.
constexpr const char* sent_colour = "#1f77b4";
constexpr const char* received_colour = "#e8590c";
constexpr const char* d_colour = "#6a3d9a";
constexpr const char* loss_colour = "#d62728";
constexpr const char* font = "font-family=\"DejaVu Sans, Verdana, sans-serif\"";

// Maps data values to pixels inside the plotting area, with y flipped so larger values sit higher.
// For example, left 80, width 850 and x from 0 to 1000 give x(500) = 505.
struct Plot {
    double left, top, width, height;  // the plotting area in pixels
    double x_min, x_max, y_min, y_max;
    double x(double v) const { return left + (v - x_min) / (x_max - x_min) * width; }
    double y(double v) const { return top + height - (v - y_min) / (y_max - y_min) * height; }
};

using Ticks = std::vector<std::pair<double, std::string>>;

// Starts at the first multiple of step at or above low. The step*1e-9 slack keeps the last tick
// when accumulated rounding lands it just above high. For example, 0 to 20 by 5 gives 0, 5, 10,
// 15, 20. Labels are divided by unit, so a tick at 5000 with unit 1000 reads 5.
Ticks linear_ticks(double low, double high, double step, double unit = 1) {
    Ticks ticks;
    for (double v = std::ceil(low / step) * step; v <= high + step * 1e-9; v += step)
        ticks.push_back({v, format_number(v / unit, 3)});
    return ticks;
}

void axes(std::string& out, const Plot& p, const Ticks& x_ticks, const Ticks& y_ticks,
          const std::string& x_label, const std::string& y_label) {
    out += std::string("<g ") + font + " font-size=\"11\" fill=\"#333\">\n";
    // Each y tick gets a pale grid line across the whole plot and a right-aligned label 6 px to
    // its left.
    for (const auto& [v, label] : y_ticks) {
        const double y = p.y(v);
        out += "<line x1=\"" + num(p.left) + "\" y1=\"" + num(y) + "\" x2=\"" + num(p.left + p.width) +
               "\" y2=\"" + num(y) + "\" stroke=\"#e4e4e4\"/>\n";
        out += "<text x=\"" + num(p.left - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
               label + "</text>\n";
    }
    // Each x tick gets a 5 px mark below the frame and a centred label under it.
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
    // The y label is rotated -90 degrees about its own anchor, 52 px left of the plot, so that it
    // reads bottom to top beside the tick labels.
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
    // The heading's baseline is 26 px above the plot, and the legend row sits between it and the
    // plot.
    out += "<text x=\"" + num(p.left) + "\" y=\"" + num(p.top - 26) + "\" " + font +
           " font-size=\"12.5\" fill=\"#222\">" + xml_escape(text) + "</text>\n";
    double x = p.left;
    for (const auto& [colour, label] : items) {
        out += "<rect x=\"" + num(x) + "\" y=\"" + num(p.top - 17) + "\" width=\"14\" height=\"9\" fill=\"" +
               colour + "\"/>\n";
        out += "<text x=\"" + num(x + 19) + "\" y=\"" + num(p.top - 8.5) + "\" " + font +
               " font-size=\"11\" fill=\"#333\">" + xml_escape(label) + "</text>\n";
        // Worked example: a 20-character label advances x by 19 + 130 + 24 = 173 px before the
        // next swatch.
        x += 19 + 6.5 * static_cast<double>(label.size()) + 24;  // generous: about 6 px a character
    }
}

// One series: each point while there are few, else each pixel column's
// range as a pale band and its mean as a line, so a billion datagrams
// still make a small file and spikes still show.
void draw_series(std::string& out, const Plot& p, const Series& series, const char* colour, double opacity,
                 double line_width) {
    // A series with no values draws nothing, not even an empty polyline.
    if (series.count == 0) return;
    const std::string style = std::string("fill=\"none\" stroke=\"") + colour + "\" stroke-opacity=\"" +
                              format_number(opacity, 2) + "\"";
    // The mode is chosen by the series' total count against its point_limit, not by how many
    // points it stores.
    if (series.count <= series.point_limit) {
        out += "<polyline " + style + " stroke-width=\"" + format_number(line_width, 1) +
               "\" stroke-linejoin=\"round\" points=\"";
        for (const Series::Point& point : series.points) out += num(p.x(point.x)) + "," + num(p.y(point.y)) + " ";
        out += "\"/>\n";
        // Dots are drawn on each point only for 60 points or fewer, so that sparse series show
        // every value.
        if (series.points.size() <= 60)
            for (const Series::Point& point : series.points)
                out += "<circle cx=\"" + num(p.x(point.x)) + "\" cy=\"" + num(p.y(point.y)) + "\" r=\"" +
                       format_number(line_width + 1, 1) + "\" fill=\"" + colour + "\"/>\n";
        return;
    }
    // The columns share the plot width equally. For example, 850 px over 425 columns gives 2 px
    // each.
    const double column_width = p.width / static_cast<double>(series.columns.size());
    out += std::string("<path fill=\"") + colour + "\" fill-opacity=\"0.25\" stroke=\"none\" d=\"";
    for (std::size_t i = 0; i < series.columns.size(); ++i) {
        const Series::Column& c = series.columns[i];
        // An empty column gets no band, and the mean line below joins its neighbours across it.
        if (c.count == 0) continue;
        const double x = p.left + static_cast<double>(i) * column_width;
        // Half a pixel is added each way, so a column whose low equals its high still shows a 1 px
        // band.
        const double top = p.y(c.high) - 0.5, bottom = p.y(c.low) + 0.5;
        // Each column is one closed rectangle subpath: move to the top left, go across, drop to
        // the bottom, go back, then close.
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
        // The mean is plotted at the column's centre, as its sum over its count.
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

// Every page is this wide. Measurements are stacked one panel height apart.
constexpr double svg_width = 960;
constexpr double panel_height = 860;

// The time axis in milliseconds, or in seconds once it is long; `span` and
// the axis's unit are in the measurement's ticks.
struct TimeAxis {
    // Ticks per displayed unit. The default of 1 is always replaced by time_axis.
    double unit = 1;
    std::string label = "Time since the first datagram (ms)";
};

TimeAxis time_axis(double span, std::uint32_t ticks_per_ms) {
    TimeAxis axis;
    axis.unit = ticks_per_ms;
    // Spans of ten seconds or more switch to seconds. With 1000 ticks per ms, a span of 12,000,000
    // ticks (12 s) gets unit 1,000,000 and the seconds label.
    if (span >= 10000.0 * ticks_per_ms) {
        axis.unit = 1000.0 * ticks_per_ms;
        axis.label = "Time since the first datagram (s)";
    }
    return axis;
}

std::string rates_text(const char* side, const SideFigures& f) {
    // Without a rate, a bare "-" means no reason was recorded, while a reason shows it was too
    // short to time.
    if (!f.rate) return std::string(side) + (f.rate_reason.empty() ? " -" : " - (too short to time)");
    return std::string(side) + " " + bit_rate_text(f.rate->bits_per_s) + " payload, " +
           bit_rate_text(f.rate->ip_bits_per_s) + " IP" + (f.rate->source == RateSource::trace ? " (trace)" : "");
}

// Two lines under the title: what arrived and how fast, then how the
// spacing varied.
std::pair<std::string, std::string> subtitles(const Measurement& m) {
    std::string first = "loss " + loss_text(m) + "; " + rates_text("sent", m.sent) + "; " +
                        rates_text("received", m.received);
    std::string second;
    // The delay-variation figures are written only when there are D values.
    if (m.d_count > 0)
        second = "jitter (RFC 3550) " + format_number(m.jitter, 3) + " " + unit(m) + "; mean |D| " +
                 format_number(m.mean_abs_d, 3) + " " + unit(m) + "; PDV p95 - p50 " +
                 format_number(m.pdv_p95 - m.pdv_p50, 3) + " " + unit(m);
    else
        second = "no delay variation";
    if (m.alignment == Alignment::inferred) second += "; alignment inferred from the times";
    return {first, second};
}

// What the three plots of a panel share: the time axis and the names of
// the two sides.
struct PanelFrame {
    TimeAxis axis;
    double span = 1;
    Ticks time_ticks;
    std::string delay_label, sent_label, received_label;
};

PanelFrame panel_frame(const Measurement& m) {
    PanelFrame f;
    f.axis = time_axis(m.picture.span_ms, m.ticks_per_ms);
    f.delay_label = "Delay (" + std::string(unit(m)) + ")";
    // The span is clamped to at least 1 so the time axis never has zero width. The axis unit above
    // is chosen from the unclamped span.
    f.span = std::max(m.picture.span_ms, 1.0);
    // About ten ticks over the span, placed in ticks and labelled in the axis unit.
    f.time_ticks = linear_ticks(0, f.span, nice_step(f.span, 10), f.axis.unit);
    f.sent_label = "as sent (" + std::to_string(m.sender.delay_count) + " delays)";
    f.received_label = "as received (" + std::to_string(m.receiver.delay_count) + " delays)";
    return f;
}

// A block's title, centred at height `y`, and a line under it.
void block_title(std::string& out, double y, const std::string& text) {
    out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(y) + "\" text-anchor=\"middle\" " + font +
           " font-size=\"17\" font-weight=\"bold\" fill=\"#111\">" + xml_escape(text) + "</text>\n";
}

void block_subtitle(std::string& out, double y, const std::string& text) {
    out += "<text x=\"" + num(svg_width / 2) + "\" y=\"" + num(y) + "\" text-anchor=\"middle\" " + font +
           " font-size=\"11.5\" fill=\"#444\">" + xml_escape(text) + "</text>\n";
}

// The document's head: a white page of `height` with its title.
std::string svg_document(double height, const char* title) {
    // Returns an open svg element. Each caller adds its content and then the closing tag.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(svg_width) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(svg_width) + " " + num(height) + "\">\n";
    out += std::string("<title>") + title + "</title>\n";
    // A white rectangle behind everything, so viewers with dark backgrounds still show the figure
    // as intended.
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    return out;
}

void panel_titles(std::string& out, const Measurement& m, double top) {
    const std::string time = begin_time(m);
    // The begin time is appended only when it is known and the measurement is not traced.
    block_title(out, top + 28, direction_title(m) + (time.empty() || traced(m) ? "" : ", begun " + time));
    const auto [first_line, second_line] = subtitles(m);
    // Both subtitle lines sit below the title, at fixed offsets from the panel top.
    for (const auto& [line, y] : {std::pair{first_line, 48.0}, std::pair{second_line, 64.0}})
        block_subtitle(out, top + y, line);
}

// Delays against time: a gap in the stream shows where it happened.
void delay_plot(std::string& out, const Measurement& m, const PanelFrame& f, double top) {
    const PictureData& pic = m.picture;
    std::uint64_t lost_marks = 0;
    for (const std::uint64_t n : pic.lost_per_column) lost_marks += n;
    // few holds only when both series are in point mode. Mixed modes use the column drawing order
    // below.
    const bool few = pic.sent.count <= pic.sent.point_limit && pic.received.count <= pic.received.point_limit;

    // The y range of 0 to 1 is provisional and is replaced from the data just below.
    Plot line{80, top + 118, svg_width - 110, 210, 0, f.span, 0, 1};
    // Starts at 1 so that an all-zero or empty picture still gets a usable axis.
    double highest = 1;
    for (const Series* t : {&pic.sent, &pic.received}) {
        for (const Series::Point& point : t->points) highest = std::max(highest, point.y);
        for (const Series::Column& c : t->columns)
            if (c.count > 0) highest = std::max(highest, c.high);
    }
    // Example: highest 7.3 gives step 2 and a ceiling of 8. If highest were exactly 8, the ceiling
    // would equal it and the next line lifts it to 10, so the top of the data never touches the
    // frame.
    const double y_step = nice_step(highest, 5);
    line.y_max = std::ceil(highest / y_step) * y_step;
    if (line.y_max <= highest) line.y_max += y_step;
    std::vector<std::pair<const char*, std::string>> items = {{sent_colour, f.sent_label},
                                                              {received_colour, f.received_label}};
    if (lost_marks > 0) items.push_back({loss_colour, "inferred loss (" + std::to_string(lost_marks) + ")"});
    heading(out, line,
            std::string("Delay between successive datagrams") +
                (few ? "" : " (per pixel column: mean as a line, range as a band)"),
            items);
    axes(out, line, f.time_ticks, linear_ticks(0, line.y_max, y_step), f.axis.label, f.delay_label);
    if (pic.sent.count == 0 && pic.received.count == 0) {
        no_data(out, line, "These records hold no delay values.");
    } else if (few) {
        // Sent wide and pale underneath, received narrow on top, so that
        // both stay visible where they agree.
        draw_series(out, line, pic.sent, sent_colour, 0.45, 4);
        draw_series(out, line, pic.received, received_colour, 0.95, 1.5);
    } else {
        // With bands, received goes down first and sent is drawn over it at the same opacity.
        draw_series(out, line, pic.received, received_colour, 0.95, 1.5);
        draw_series(out, line, pic.sent, sent_colour, 0.95, 1.5);
    }
    if (lost_marks > 0) {
        // Each column with inferred losses gets a red 8 px strip along the bottom of the plot, at
        // least 1.5 px wide so a single lost datagram stays visible.
        const double column_width = line.width / static_cast<double>(pic.lost_per_column.size());
        for (std::size_t i = 0; i < pic.lost_per_column.size(); ++i)
            if (pic.lost_per_column[i] > 0)
                out += "<rect x=\"" + num(line.left + static_cast<double>(i) * column_width) + "\" y=\"" +
                       num(line.top + line.height - 8) + "\" width=\"" + num(std::max(column_width, 1.5)) +
                       "\" height=\"8\" fill=\"" + loss_colour + "\"/>\n";
    }

}

// D against time.
void d_plot(std::string& out, const Measurement& m, const PanelFrame& f, double top) {
    const PictureData& pic = m.picture;
    Plot dplot{80, top + 420, svg_width - 110, 130, 0, f.span, -1, 1};
    // Both bounds start at 0, so zero is always inside the range and the zero line below stays on
    // the plot.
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
    // Example: D from -3.2 to 5.1 gives span 8.3 and step 5, so the axis runs from -5 to 10.
    const double d_step = nice_step(std::max(d_high - d_low, 1.0), 4);
    dplot.y_min = std::floor(d_low / d_step) * d_step;
    dplot.y_max = std::ceil(d_high / d_step) * d_step;
    // A negative minimum that falls exactly on a gridline gets one more step below it, and a
    // maximum gets one more step above it, so extreme values never sit on the frame.
    if (dplot.y_min >= d_low && d_low < 0) dplot.y_min -= d_step;
    if (dplot.y_max <= d_high) dplot.y_max += d_step;
    heading(out, dplot, std::string(d_definition), {{d_colour, "D (" + std::to_string(m.d_count) + " values)"}});
    axes(out, dplot, f.time_ticks, linear_ticks(dplot.y_min, dplot.y_max, d_step), f.axis.label, "D (" + std::string(unit(m)) + ")");
    if (pic.d.count == 0) {
        // With no alignment, the wording reuses alignment_text from its seventh character onward.
        no_data(out, dplot,
                m.alignment == Alignment::none ? "No delay variation: " + alignment_text(m).substr(6)
                                               : "No D values.");
    } else {
        out += "<line x1=\"" + num(dplot.left) + "\" y1=\"" + num(dplot.y(0)) + "\" x2=\"" +
               num(dplot.left + dplot.width) + "\" y2=\"" + num(dplot.y(0)) + "\" stroke=\"#999\"/>\n";
        draw_series(out, dplot, pic.d, d_colour, 0.95, 1.5);
    }
}

// How often each delay occurred, on a logarithmic count scale so that a
// rare delay among millions still shows.
void count_plot(std::string& out, const Measurement& m, const PanelFrame& f, double top) {
    const PictureData& pic = m.picture;
    Plot bars{80, top + 642, svg_width - 110, 160, 0, 1, 0, 1};
    heading(out, bars, "How often each delay occurred (logarithmic count scale)",
            {{sent_colour, f.sent_label}, {received_colour, f.received_label}});
    if (pic.sent_counts.count == 0 && pic.received_counts.count == 0) {
        axes(out, bars, {}, {}, f.delay_label, "Datagrams");
        no_data(out, bars, "These records hold no delay values.");
        return;
    }
    // Finds the lowest and highest delay value over both histograms, so that sent and received
    // share the same bins.
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    for (const Histogram* h : {&pic.sent_counts, &pic.received_counts})
        for_each_count(*h, [&](std::int64_t v, std::uint64_t) {
            low = std::min(low, v);
            high = std::max(high, v);
        });
    const double value_span = static_cast<double>(high - low) + 1;
    // A value span of 60 or less gets one bin per value, and otherwise about 60 bins. Example:
    // values 3 to 250 give span 248, bin 5, first 0 and 51 bins.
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
    // With unit bins, the axis is shifted by half a bin so that each bar is centred on its integer
    // value.
    bars.x_min = first - (bin == 1 ? 0.5 : 0);
    bars.x_max = first + static_cast<double>(bins) * bin - (bin == 1 ? 0.5 : 0);
    // The count axis runs from a half (so that a single datagram still gets
    // a bar) to the next power of ten.
    bars.y_min = std::log10(0.5);
    // tallest 3500 gives 4 decades. The 1e-9 nudge sends an exact power such as 1000 to the next
    // decade, so the tallest bar stays below the frame, and at least one decade is always shown.
    bars.y_max = std::max(1.0, std::ceil(std::log10(static_cast<double>(tallest)) + 1e-9));
    Ticks count_ticks;
    const int decades = static_cast<int>(bars.y_max);
    // More than six decades get every other label, and labels above 10^6 are written as 1eN.
    const int every = decades > 6 ? 2 : 1;
    for (int e = 0; e <= decades; e += every)
        count_ticks.push_back({static_cast<double>(e), e <= 6 ? format_number(std::pow(10.0, e), 0)
                                                              : "1e" + std::to_string(e)});
    // The x tick step is never smaller than a bin, so the labels do not crowd out the bars.
    axes(out, bars, linear_ticks(bars.x_min, bars.x_max, std::max(bin, nice_step(bars.x_max - bars.x_min, 10))),
         count_ticks, f.delay_label, "Datagrams");
    const double bin_width = bars.width / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const double x = bars.left + static_cast<double>(i) * bin_width;
        // Each bin holds two bars side by side: sent at 10% into the bin and received at 50%, each
        // 40% wide but at least 0.5 px.
        const std::pair<const char*, std::uint64_t> halves[] = {{sent_colour, sent_bins[i]},
                                                                {received_colour, received_bins[i]}};
        for (int h = 0; h < 2; ++h) {
            if (halves[h].second == 0) continue;
            // A count of 1 maps to log 0, which is still above the axis floor at log10(0.5), so it
            // gets a visible bar.
            const double y = bars.y(std::log10(static_cast<double>(halves[h].second)));
            out += "<rect x=\"" + num(x + bin_width * (0.1 + 0.4 * h)) + "\" y=\"" + num(y) +
                   "\" width=\"" + num(std::max(0.5, bin_width * 0.4)) + "\" height=\"" +
                   num(bars.top + bars.height - y) + "\" fill=\"" + halves[h].first + "\"/>\n";
        }
    }
}

// All offsets inside a panel are relative to top. The frame is built once and shared by the three
// plots.
void svg_panel(std::string& out, const Measurement& m, double top) {
    panel_titles(out, m, top);
    const PanelFrame frame = panel_frame(m);
    delay_plot(out, m, frame, top);
    d_plot(out, m, frame, top);
    count_plot(out, m, frame, top);
}

// One figure across the runs: a point per run that has it, joined where
// neighbours both have it.
void history_panel(std::string& out, const History& h, double top, const std::string& title,
                   const std::string& unit, double (*figure)(const Measurement&), bool (*known)(const Measurement&)) {
    const double runs = static_cast<double>(h.runs.size());
    // Runs sit at 1 through n on an axis from 0.5 to n + 0.5, so the first and last runs stay off
    // the frame edges.
    Plot p{80, top + 26, svg_width - 110, 120, 0.5, std::max(runs, 1.0) + 0.5, 0, 1};
    // Only runs that have the figure set the scale. The floor of 1e-3 keeps the step positive when
    // every figure is zero.
    double highest = 0;
    for (const Measurement& m : h.runs)
        if (known(m)) highest = std::max(highest, figure(m));
    const double step = nice_step(std::max(highest, 1e-3), 4);
    p.y_max = std::max(step, std::ceil(highest / step) * step);
    if (p.y_max <= highest) p.y_max += step;
    // With no legend row, the heading is passed a plot shifted 16 px down, so its text lands 10 px
    // above the real plot.
    heading(out, {p.left, p.top + 16, p.width, p.height, 0, 1, 0, 1}, title, {});
    const double run_step = std::max(1.0, nice_step(runs, 10));
    Ticks run_ticks;
    for (double v = 1; v <= runs; v += run_step) run_ticks.push_back({v, format_number(v, 0)});
    axes(out, p, run_ticks, linear_ticks(0, p.y_max, step), "Run (pair of records, in the order of the files)", unit);
    std::string line;
    for (std::size_t i = 0; i < h.runs.size(); ++i) {
        const Measurement& m = h.runs[i];
        // An unknown run flushes the pending polyline and starts a new one, so runs without the
        // figure leave gaps instead of being bridged.
        if (!known(m)) {
            if (!line.empty()) out += "<polyline fill=\"none\" stroke=\"" + std::string(d_colour) +
                                      "\" stroke-width=\"1.5\" points=\"" + line + "\"/>\n";
            line.clear();
            continue;
        }
        const double x = p.x(static_cast<double>(i + 1)), y = p.y(figure(m));
        line += num(x) + "," + num(y) + " ";
        // Dots are drawn only for 200 runs or fewer. Beyond that, the joined line alone carries
        // the data.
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
    // Every history gets a 640 px block, and the page keeps one block's height even when there are
    // none.
    const double height = block * static_cast<double>(std::max<std::size_t>(1, histories.size()));
    std::string out = svg_document(height, "pulsereport: loss, jitter and PDV across runs");
    for (std::size_t i = 0; i < histories.size(); ++i) {
        const History& h = histories[i];
        const double top = block * static_cast<double>(i);
        block_title(out, top + 28,
                    history_title(h) + ": " + std::to_string(h.runs.size()) + (h.runs.size() == 1 ? " run" : " runs"));
        std::string span;
        if (!h.runs.empty()) {
            // The span runs from the first run's begin time to the last one's, with "?" standing
            // for an unknown end.
            const std::string first = begin_time(h.runs.front()), last = begin_time(h.runs.back());
            span = (first.empty() ? "?" : first) + " to " + (last.empty() ? "?" : last);
        }
        block_subtitle(out, top + 48, h.sender_path + " with " + h.receiver_path + (span.empty() ? "" : "; " + span));
        // The three figures sit at fixed offsets of 60, 240 and 420 below the block top, within
        // the block's 640 px.
        history_panel(out, h, top + 60, "Loss (% of the datagrams sent)", "Loss (%)",
                      [](const Measurement& m) { return loss_percent(m); }, has_loss_percent);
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
    // The page keeps at least one panel's height, so an empty list still gives a valid, blank
    // page.
    const double height = panel_height * static_cast<double>(std::max<std::size_t>(1, measurements.size()));
    std::string out = svg_document(
        height, "pulsereport: delays as sent and as received over time, D, and how often each delay occurred");
    for (std::size_t i = 0; i < measurements.size(); ++i)
        svg_panel(out, measurements[i], panel_height * static_cast<double>(i));
    out += "</svg>\n";
    return out;
}

}  // namespace pulse::report
