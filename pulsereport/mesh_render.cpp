// A mesh's figures as matrices, rows, a heat map and OpenMetrics text, and
// the OpenMetrics text of single measurements.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mesh.h"
#include "render_wording.h"

namespace pulse::report {

using json = nlohmann::ordered_json;

namespace {

// Renders MeshRun values as aligned terminal matrices, JSON, CSV rows, an SVG heat map and
// OpenMetrics text, and also turns single Measurements into OpenMetrics text. The Figure table
// drives the text matrix, the JSON figure keys and the heat map, which draws its first four
// entries; the CSV columns and the metric families are listed separately. OpenMetrics output is
// built by filling one Family per metric through cell_metrics and sample, after which metrics_text
// writes each family holding samples with its metadata and closes the text. The heat map and mesh
// OpenMetrics show only the last run, and this array keeps download before upload in every view.
const Direction directions[] = {Direction::download, Direction::upload};

// A linear scan over the run's cells; null means the pair was not measured in that direction,
// which the matrix shows as ".".
const MeshCell* find_cell(const MeshRun& run, const std::string& server, const std::string& client, Direction d) {
    for (const MeshCell& c : run.cells)
        if (c.server == server && c.client == client && c.direction == d) return &c;
    return nullptr;
}

// Lets the text and the heat map leave out a direction that no cell measured.
bool has_direction(const MeshRun& run, Direction d) {
    return std::any_of(run.cells.begin(), run.cells.end(), [d](const MeshCell& c) { return c.direction == d; });
}

// The figures of the matrix: each with its name in the text, its unit, how
// it is read from a cell and whether a larger value is worse.
struct Figure {
    const char* title;
    const char* key;  // JSON and CSV
    // Decimal places used in the text matrix and the heat map cells.
    int decimals;
    // value dereferences its optional unchecked, so known must be true before value is called.
    bool (*known)(const MeshCell&);
    double (*value)(const MeshCell&);
    // Flips the heat map's colour scale: for the received rate a high value is good, so its
    // badness is one minus its share of the top.
    bool larger_is_worse;
    // With loss at 5, a worst cell of 0.3 % is coloured only 6 % of the way to red.
    double least_worst;  // the top of the colour scale is at least this
};

// Text and heat map show the received rate in kbit/s by dividing by 1000; render_mesh_json writes
// the raw bits per second instead.
const Figure figures[] = {
    {"loss %", "loss_percent", 2, [](const MeshCell& c) { return c.loss_percent.has_value(); },
     [](const MeshCell& c) { return *c.loss_percent; }, true, 5},
    {"received rate, kbit/s", "received_bits_per_s", 1, [](const MeshCell& c) { return c.received_bits_per_s.has_value(); },
     [](const MeshCell& c) { return *c.received_bits_per_s / 1000; }, false, 0},
    {"jitter (RFC 3550), ms", "jitter_ms", 3, [](const MeshCell& c) { return c.variation.has_value(); },
     [](const MeshCell& c) { return c.variation->jitter_ms; }, true, 1},
    {"PDV p95 - p50, ms", "pdv_p95_minus_p50_ms", 3, [](const MeshCell& c) { return c.variation.has_value(); },
     [](const MeshCell& c) { return c.variation->pdv_ms; }, true, 2},
};

// Shown only where a run tells it: most runs are too short to.
const Figure skew_figure = {"clock skew, ppm", "clock_skew_ppm", 1,
                            [](const MeshCell& c) { return c.clock_skew_ppm.has_value(); },
                            [](const MeshCell& c) { return *c.clock_skew_ppm; }, true, 0};

// Three marks besides a number: "." for a pair not measured, "failed" for a failed cell whatever
// the figure, and "-" for a figure the cell lacks.
std::string cell_text(const MeshCell* c, const Figure& f) {
    if (c == nullptr) return ".";
    if (!c->ok()) return "failed";
    return f.known(*c) ? format_number(f.value(*c), f.decimals) : "-";
}

std::string direction_line(Direction d) {
    return d == Direction::download ? "download: pulsehub on the row's host streams to pulsetap on the column's host"
                                    : "upload: pulsetap on the column's host streams to pulsehub on the row's host";
}

// Seconds since 1970 of a run folder named YYYYMMDDTHHMMSSZ.
bool run_seconds(const std::string& name, long long& seconds) {
    int y, mo, d, h, mi, s;
    char t, z;
    // The name must be exactly 16 characters with all eight fields parsed and T and Z in place;
    // second 60 is let through as a leap second.
    if (name.size() != 16 || std::sscanf(name.c_str(), "%4d%2d%2d%c%2d%2d%2d%c", &y, &mo, &d, &t, &h, &mi, &s, &z) != 8 ||
        t != 'T' || z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    // Years are counted from March so that the leap day falls last, and yy moves January and
    // February into the year before. An era is a 400-year cycle of 146097 days, floor-divided for
    // negative years, doy is the day within the March-based year, and 719468 moves day zero to the
    // Unix epoch. For the epoch's own name, yy is 1969, era 4, yoe 369, doy 306 and days 0.
    const long long yy = y - (mo <= 2);
    const long long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long long yoe = yy - era * 400;
    const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // The time of day adds as plain seconds; no leap seconds are counted.
    seconds = days * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

// A metric family and its samples, written together as the format asks.
struct Family {
    const char* name;
    const char* unit;  // "" for none
    const char* help;
    // Sample lines appended by sample; a family whose string stays empty is left out by
    // metrics_text.
    std::string samples;
};

// The shortest text that reads back as the same number: 0.136, not
// 0.13600000000000001.
void sample(Family& f, const std::string& labels, double value) {
    // 64 bytes is well above the longest shortest form of a double, and written.ptr marks the
    // text's end.
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    // Each line is name{labels} value with the labels formatted by the caller; an empty label set
    // gives name{}.
    f.samples += std::string(f.name) + "{" + labels + "} " + std::string(text, written.ptr) + "\n";
}

std::string metrics_text(std::vector<Family>& families) {
    std::string out;
    for (const Family& f : families) {
        if (f.samples.empty()) continue;
        // Every family is a gauge, with its TYPE, optional UNIT and HELP before its samples; the
        // text closes with the "# EOF" line OpenMetrics requires, even when no family has samples.
        out += std::string("# TYPE ") + f.name + " gauge\n";
        if (f.unit[0] != '\0') out += std::string("# UNIT ") + f.name + " " + f.unit + "\n";
        out += std::string("# HELP ") + f.name + " " + f.help + "\n";
        out += f.samples;
    }
    return out + "# EOF\n";
}

// Indices into metric_families' vector; the order must match its entries one for one, and
// family_count is their number.
enum FamilyIndex { f_ok, f_sent, f_received, f_loss, f_rate, f_jitter, f_pdv, f_skew, f_time, family_count };

std::vector<Family> metric_families() {
    // Built afresh for each render because sample appends to the families' sample strings.
    return {
        {"pulse_measurement_ok", "", "1 when both records of the measurement are complete, 0 when it failed", ""},
        {"pulse_datagrams_sent", "", "Payload datagrams the sending side sent", ""},
        {"pulse_datagrams_received", "", "Payload datagrams the receiving side received", ""},
        {"pulse_loss_ratio", "ratio", "Datagrams lost as a fraction of those sent", ""},
        {"pulse_received_rate_bytes_per_second", "bytes_per_second",
         "Payload bytes received per second, from the first arrival to the last", ""},
        {"pulse_jitter_seconds", "seconds", "RFC 3550 interarrival jitter", ""},
        {"pulse_pdv_p95_minus_p50_seconds", "seconds", "Packet delay variation (RFC 5481), p95 minus p50", ""},
        {"pulse_clock_skew_ratio", "ratio",
         "How much faster the receiver's tick clock ran than the sender's (ppm / 10^6), from the lower envelope "
         "of the implied one-way delays",
         ""},
        {"pulse_mesh_run_timestamp_seconds", "seconds", "When the mesh run began, from its folder's name", ""},
    };
}

// Every cell gives an ok sample of 1 or 0, and a failed cell nothing more. The rest convert to
// base units: loss 2.5 % becomes 0.025, 8000 bit/s becomes 1000 bytes/s, a jitter of 1.5 ms
// becomes 0.0015 s and 40 ppm becomes 0.00004.
void cell_metrics(std::vector<Family>& f, const MeshCell& c, const std::string& labels) {
    sample(f[f_ok], labels, c.ok() ? 1 : 0);
    if (!c.ok()) return;
    if (c.counts) {
        sample(f[f_sent], labels, static_cast<double>(c.counts->sent));
        sample(f[f_received], labels, static_cast<double>(c.counts->received));
    }
    if (c.loss_percent) sample(f[f_loss], labels, *c.loss_percent / 100);
    if (c.received_bits_per_s) sample(f[f_rate], labels, *c.received_bits_per_s / 8);
    if (c.variation) {
        sample(f[f_jitter], labels, c.variation->jitter_ms / 1000);
        sample(f[f_pdv], labels, c.variation->pdv_ms / 1000);
    }
    if (c.clock_skew_ppm) sample(f[f_skew], labels, *c.clock_skew_ppm / 1e6);
}

}  // namespace

// Each run gets a line counting hosts, cells and failed cells, then for each measured direction
// one square matrix per figure, servers as rows and clients as columns, then the failed cells'
// reasons. Names pass through terminal_text before they are measured or shown.
std::string render_mesh_text(const std::vector<MeshRun>& runs) {
    std::string out;
    for (const MeshRun& run : runs) {
        std::size_t failed = 0;
        for (const MeshCell& c : run.cells) failed += c.ok() ? 0 : 1;
        if (!out.empty()) out += "\n";
        out += "Mesh " + terminal_text(run.time) + " (" + terminal_text(run.folder) +
               "): " + std::to_string(run.hosts.size()) + " hosts, " + std::to_string(run.cells.size()) +
               " measurements, " + std::to_string(failed) + " failed\n";
        std::vector<std::string> shown;  // the host names as a terminal may show them
        for (const std::string& h : run.hosts) shown.push_back(terminal_text(h));
        // Columns are at least 8 wide and two more than the longest shown host name, so a
        // 12-character host gives columns of 14.
        std::size_t width = 8;
        for (const std::string& h : shown) width = std::max(width, h.size() + 2);
        for (const Direction d : directions) {
            if (!has_direction(run, d)) continue;
            out += "\n" + direction_line(d) + "\n";
            // A direction shows the skew matrix only when some successful cell in it gives a skew.
            const bool skew_told = std::any_of(run.cells.begin(), run.cells.end(), [d](const MeshCell& c) {
                return c.direction == d && c.ok() && c.clock_skew_ppm;
            });
            for (const Figure* figure : {&figures[0], &figures[1], &figures[2], &figures[3], &skew_figure}) {
                if (figure == &skew_figure && !skew_told) continue;
                const Figure& f = *figure;
                // The title column is max(24, width + 2) wide and a row label is two spaces plus
                // max(22, width), so both come to the same width and the columns line up; with
                // width 14 both are 24.
                std::string line = pad(f.title, std::max<std::size_t>(24, width + 2));
                for (const std::string& client : shown) line += pad(client, width);
                while (!line.empty() && line.back() == ' ') line.pop_back();
                out += line + "\n";
                for (std::size_t row = 0; row < run.hosts.size(); ++row) {
                    const std::string& server = run.hosts[row];
                    line = "  " + pad(shown[row], std::max<std::size_t>(22, width));
                    // Lookups use the raw host names, since only labels and headers take the
                    // terminal forms; the diagonal, a host against itself, is always "-".
                    for (const std::string& client : run.hosts)
                        line += pad(server == client ? "-" : cell_text(find_cell(run, server, client, d), f), width);
                    while (!line.empty() && line.back() == ' ') line.pop_back();
                    out += line + "\n";
                }
            }
        }
        // Failed cells are listed in the cells' sorted order, each with the reason its failure
        // holds.
        if (failed > 0) {
            out += "\nFailed:\n";
            for (const MeshCell& c : run.cells)
                if (!c.ok())
                    out += "  " + terminal_text(c.server) + " -> " + terminal_text(c.client) + " " +
                           direction_name(c.direction) + ": " + terminal_text(*c.failure) + "\n";
        }
    }
    return out;
}

// One object per run with its time, folder, sorted hosts and one entry per cell; absent values are
// written as null, so every pair carries the same keys.
std::string render_mesh_json(const std::vector<MeshRun>& runs) {
    json all = json::array();
    for (const MeshRun& run : runs) {
        json pairs = json::array();
        for (const MeshCell& c : run.cells) {
            json p = {{"server", c.server},
                      {"client", c.client},
                      {"direction", direction_name(c.direction)},
                      {"ok", c.ok()},
                      {"reason", c.ok() ? json(nullptr) : json(*c.failure)},
                      {"sent", c.counts ? json(c.counts->sent) : json(nullptr)},
                      {"received", c.counts ? json(c.counts->received) : json(nullptr)}};
            // Figures are written whenever the cell holds them, failed or not; the received rate
            // is written in bits per second, bypassing the figure's kbit/s value.
            for (const Figure& f : figures)
                p[f.key] = f.known(c) ? json(std::strcmp(f.key, "received_bits_per_s") == 0 ? *c.received_bits_per_s
                                                                                              : f.value(c))
                                      : json(nullptr);
            p[skew_figure.key] = c.clock_skew_ppm ? json(*c.clock_skew_ppm) : json(nullptr);
            pairs.push_back(std::move(p));
        }
        all.push_back({{"time", run.time}, {"folder", run.folder}, {"hosts", run.hosts}, {"pairs", pairs}});
    }
    // The replace handler writes invalid UTF-8 in names or reasons as U+FFFD instead of throwing.
    return json{{"mesh", all}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// One row per cell across all runs, led by the run's time; missing values are empty fields, and
// clock skew has no column.
std::string render_mesh_csv(const std::vector<MeshRun>& runs) {
    std::string out = "time,server,client,direction,result,sent,received,loss_percent,received_bits_per_s,jitter_ms,"
                      "pdv_p95_minus_p50_ms,reason\n";
    for (const MeshRun& run : runs)
        for (const MeshCell& c : run.cells) {
            out += csv_field(run.time) + "," + csv_field(c.server) + "," + csv_field(c.client) + "," +
                   direction_name(c.direction) + "," + (c.ok() ? "ok" : "failed") + "," +
                   (c.counts ? std::to_string(c.counts->sent) : "") + "," +
                   (c.counts ? std::to_string(c.counts->received) : "") + ",";
            // Loss, jitter and PDV keep six decimals, and the rate one, in bits per second.
            out += (c.loss_percent ? format_number(*c.loss_percent, 6) : "") + "," +
                   (c.received_bits_per_s ? format_number(*c.received_bits_per_s, 1) : "") + "," +
                   (c.variation ? format_number(c.variation->jitter_ms, 6) : "") + "," +
                   (c.variation ? format_number(c.variation->pdv_ms, 6) : "") + "," +
                   csv_field(c.ok() ? "" : *c.failure) + "\n";
        }
    return out;
}

// Only the newest run is drawn, so runs must not be empty. Each figure takes a band matrix_h high
// holding one matrix per measured direction side by side: with 3 hosts a matrix is 110 + 3 × 64 =
// 302 wide and 40 + 4 × 26 = 144 high, and the image is at least 620 wide.
std::string render_mesh_svg(const std::vector<MeshRun>& runs) {
    const MeshRun& run = runs.back();
    const double cell_w = 64, cell_h = 26, label_w = 110, gap = 40;
    std::size_t n = std::max<std::size_t>(run.hosts.size(), 1);
    std::vector<Direction> shown;
    for (const Direction d : directions)
        if (has_direction(run, d)) shown.push_back(d);
    // A run without cells still draws empty download matrices.
    if (shown.empty()) shown.push_back(Direction::download);
    const double matrix_w = label_w + cell_w * n, matrix_h = 40 + cell_h * (n + 1);
    // The height allows the 70-unit header, four figure bands and a 40-unit footer line.
    const double width = std::max(620.0, 20 + (matrix_w + gap) * shown.size()), height = 70 + matrix_h * 4 + 40;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + format_number(width, 0) + "\" height=\"" +
                      format_number(height, 0) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"20\" y=\"24\" font-size=\"15\">" + xml_escape("Mesh " + run.time + ": " +
                                                                   std::to_string(run.hosts.size()) + " hosts") +
           "</text>\n";
    out += "<text x=\"20\" y=\"44\">rows: server (pulsehub), columns: client (pulsetap)</text>\n";
    out += "<text x=\"20\" y=\"58\">redder is worse; grey: failed, the reason in the cell's tooltip</text>\n";
    // Only the four table figures are drawn; the skew figure is not.
    for (std::size_t fi = 0; fi < 4; ++fi) {
        const Figure& f = figures[fi];
        // One scale for both directions of a figure, so that their colours
        // compare; one that only ends where trouble begins, so that a trace
        // of loss or jitter on a clean mesh is not painted red.
        double top_value = f.least_worst;
        // The top is the largest value of any successful cell across both directions, never below
        // least_worst, so the received rate's scale tops at the fastest cell.
        for (const MeshCell& c : run.cells)
            if (c.ok() && f.known(c)) top_value = std::max(top_value, f.value(c));
        for (std::size_t di = 0; di < shown.size(); ++di) {
            const Direction d = shown[di];
            const double x0 = 20 + di * (matrix_w + gap), y0 = 70 + fi * matrix_h;
            out += "<text x=\"" + format_number(x0, 1) + "\" y=\"" + format_number(y0 + 14, 1) +
                   "\" font-weight=\"bold\">" + xml_escape(std::string(direction_name(d)) + ": " + f.title) + "</text>\n";
            for (std::size_t ci = 0; ci < run.hosts.size(); ++ci)
                out += "<text x=\"" + format_number(x0 + label_w + ci * cell_w + cell_w / 2, 1) + "\" y=\"" +
                       format_number(y0 + 34, 1) + "\" text-anchor=\"middle\">" + xml_escape(run.hosts[ci]) + "</text>\n";
            for (std::size_t ri = 0; ri < run.hosts.size(); ++ri) {
                const double y = y0 + 40 + ri * cell_h;
                out += "<text x=\"" + format_number(x0 + label_w - 6, 1) + "\" y=\"" + format_number(y + 17, 1) +
                       "\" text-anchor=\"end\">" + xml_escape(run.hosts[ri]) + "</text>\n";
                for (std::size_t ci = 0; ci < run.hosts.size(); ++ci) {
                    const double x = x0 + label_w + ci * cell_w;
                    // The diagonal gets no cell and stays white with "-", and an unmeasured pair
                    // stays white with ".".
                    const MeshCell* c = ri == ci ? nullptr : find_cell(run, run.hosts[ri], run.hosts[ci], d);
                    std::string fill = "#ffffff", text = ri == ci ? "-" : cell_text(c, f), title;
                    // Failed cells are grey with their reason as tooltip; other cells get a
                    // tooltip only when they give the figure.
                    if (c != nullptr && !c->ok()) {
                        fill = "#9e9e9e";
                        title = c->server + " -> " + c->client + " " + direction_name(d) + ": " + *c->failure;
                    } else if (c != nullptr && f.known(*c)) {
                        // badness is the cell's share of the top, flipped for the received rate
                        // and clamped to 0..1. Each channel moves linearly from #e8f5e9 at 0 to
                        // #c62828 at 1; with a loss top of 5, a 2.5 % cell gives badness 0.5 and
                        // #d78e88.
                        double badness = top_value > 0 ? f.value(*c) / top_value : 0;
                        if (!f.larger_is_worse) badness = 1 - badness;
                        badness = std::clamp(badness, 0.0, 1.0);
                        // Eight bytes hold "#", six hex digits and the terminator.
                        char colour[8];
                        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", static_cast<int>(232 - 34 * badness),
                                      static_cast<int>(245 - 205 * badness), static_cast<int>(233 - 193 * badness));
                        fill = colour;
                        title = c->server + " -> " + c->client + " " + direction_name(d) + ": " + text;
                    }
                    out += "<g><rect x=\"" + format_number(x, 1) + "\" y=\"" + format_number(y, 1) + "\" width=\"" +
                           format_number(cell_w - 2, 1) + "\" height=\"" + format_number(cell_h - 2, 1) +
                           "\" fill=\"" + fill + "\" stroke=\"#bdbdbd\"/>";
                    if (!title.empty()) out += "<title>" + xml_escape(title) + "</title>";
                    out += "<text x=\"" + format_number(x + cell_w / 2 - 1, 1) + "\" y=\"" + format_number(y + 17, 1) +
                           "\" text-anchor=\"middle\">" + xml_escape(text) + "</text></g>\n";
                }
            }
        }
    }
    // A footer says the image shows one run of several.
    if (runs.size() > 1)
        out += "<text x=\"20\" y=\"" + format_number(height - 14, 0) + "\">" +
               xml_escape("The newest of " + std::to_string(runs.size()) + " runs; the rows (--csv) hold them all") +
               "</text>\n";
    return out + "</svg>\n";
}

// Only the newest run is exported, so runs must not be empty. Its start time is an unlabelled
// sample given only when the folder name parses, and each cell is labelled by server, client and
// direction.
std::string render_mesh_openmetrics(const std::vector<MeshRun>& runs) {
    std::vector<Family> f = metric_families();
    const MeshRun& run = runs.back();
    long long seconds = 0;
    if (run_seconds(run.time, seconds)) sample(f[f_time], "", static_cast<double>(seconds));
    for (const MeshCell& c : run.cells)
        cell_metrics(f, c,
                     "server=\"" + openmetrics_label(c.server) + "\",client=\"" + openmetrics_label(c.client) +
                         "\",direction=\"" + direction_name(c.direction) + "\"");
    return metrics_text(f);
}

// Each measurement becomes a cell through fill_cell and is labelled by direction, and by the
// client's address when its record gives one, through the same families as the mesh.
std::string render_openmetrics(const std::vector<Measurement>& measurements) {
    std::vector<Family> f = metric_families();
    for (const Measurement& m : measurements) {
        // The logs' figures only: a trace's are the same run's, and would
        // make a second series of the same labels.
        if (m.ticks_per_ms != 1) continue;
        MeshCell c;
        fill_cell(c, m);
        if (m.sender.complete() && m.receiver.complete()) c.failure.reset();
        // The logs name no host; the client's record gives its address.
        const std::string client = client_address(m);
        std::string labels = std::string("direction=\"") + direction_name(m.direction) + "\"";
        if (!client.empty()) labels += ",client_address=\"" + openmetrics_label(client) + "\"";
        cell_metrics(f, c, labels);
    }
    return metrics_text(f);
}

}  // namespace pulse::report
