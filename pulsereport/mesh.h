// pulsereport --mesh and --openmetrics: the figures of many measurements
// at once. A mesh run is a folder of pair folders, one for each ordered
// pair of hosts, named SERVER__CLIENT, each holding the records of that
// pair's download and upload (the log files under their own names) or, for
// a measurement that failed, a note DIRECTION.failed with the reason. The
// figures of each pair come from report_logs, as for a single measurement.
#ifndef PULSEREPORT_MESH_H
#define PULSEREPORT_MESH_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace pulse::report {

// One measurement of a mesh: a pair of hosts in one direction.
struct MeshCell {
    std::string server, client;  // host names as the pair folder gives them
    Direction direction = Direction::download;
    // Why it failed; none when both records are whole. A failed cell may
    // still hold the figures its records give.
    std::optional<std::string> failure = std::string();
    // The figures, each only where it is known.
    struct Counts {
        std::uint64_t sent, received;
    };
    std::optional<Counts> counts;
    std::optional<double> loss_percent;
    std::optional<double> received_bits_per_s;  // from the first arrival to the last
    struct Variation {
        double jitter_ms;
        double pdv_ms;  // PDV p95 - p50
    };
    std::optional<Variation> variation;
    // How much faster the receiver's clock ran than the sender's, where the
    // run told it (taken out of the variation unless beyond what clocks do).
    std::optional<double> clock_skew_ppm;

    bool ok() const { return !failure; }
};

// One mesh run: the pair folders of one time.
struct MeshRun {
    std::string time;    // the run folder's name, e.g. 20261213T224500Z
    std::string folder;
    std::vector<std::string> hosts;  // every host named by a pair folder, sorted
    std::vector<MeshCell> cells;     // sorted by server, client, direction
    std::vector<std::string> pair_folders;  // the folders read, for what may not be written there
};

// The received rate as the mesh and the metrics give it: the datagrams after
// the first over the receiver's delays, so that the wait before the stream
// (part of the receiver's elapsed time) does not count.
std::optional<double> received_rate(const Measurement& m);

// Fills a cell from the figures of its measurement.
void fill_cell(MeshCell& cell, const Measurement& m);

// Reads `dir`: one mesh run when it holds pair folders, else every folder
// in it that does, oldest first (the names are times in UTC, which sort as
// they happened). False with `error` set when there is none or `dir`
// cannot be read. Records that cannot be read make failed cells, not an
// error.
bool read_mesh(const std::string& dir, std::vector<MeshRun>& runs, std::string& error);

std::string render_mesh_text(const std::vector<MeshRun>& runs);
std::string render_mesh_json(const std::vector<MeshRun>& runs);
// One row per measurement of every run, the run's time first.
std::string render_mesh_csv(const std::vector<MeshRun>& runs);
// Heat maps of the newest run: loss, rate, jitter and PDV, a matrix each
// for the download and the upload.
std::string render_mesh_svg(const std::vector<MeshRun>& runs);

// OpenMetrics text of the newest run (a metric may hold each set of labels
// once), or of the measurements of one report.
std::string render_mesh_openmetrics(const std::vector<MeshRun>& runs);
std::string render_openmetrics(const std::vector<Measurement>& measurements);

}  // namespace pulse::report

#endif
