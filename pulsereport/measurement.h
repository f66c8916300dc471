// The figures of one measurement as the stages hand them on: the pair
// stage reads two records into it, the align stage adds D and the picture,
// the verdict stage adds loss and notes, and render writes it.
#ifndef PULSEREPORT_MEASUREMENT_H
#define PULSEREPORT_MEASUREMENT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "figures.h"
#include "note.h"
#include "parse.h"
#include "skew.h"

namespace pulse::report {

// How the two delay sequences were lined up.
enum class Alignment {
    exact,     // as many arrived as were sent: delay k of the one is delay k of the other
    inferred,  // loss, or an unfinished record: which sends arrived is inferred from the times
    none,      // no alignment the data supports, or fewer than two datagrams arrived
};

// One series of a picture against time, bounded whatever its length: each
// point while there are few, else the range and mean per pixel column.
struct Series {
    struct Point {
        double x, y;
    };
    struct Column {
        double low = 0, high = 0, sum = 0;
        std::uint64_t count = 0;
    };
    double span = 1;                 // the x range, [0, span]
    std::size_t point_limit = 0;     // points kept up to this many
    std::vector<Point> points;
    std::vector<Column> columns;
    std::uint64_t count = 0;
};

// What the picture needs, gathered while the delays stream by.
struct PictureData {
    bool wanted = false;
    double span_ms = 0;  // time from the first datagram to the last, on either side (in ticks)
    Series sent, received, d;
    Histogram sent_counts, received_counts;
    std::vector<std::uint64_t> lost_per_column;  // inferred losses, by the sender's time
};

// The datagrams lost, and their share of those sent when any were.
struct Lost {
    std::uint64_t count;
    std::optional<double> percent;
};

// More arrived than were sent (foreign senders or duplicates): the loss
// cannot be told.
struct Surplus {
    std::uint64_t extra;
};

using Loss = std::variant<Lost, Surplus>;

// Where datagrams were lost, as runs of the sender's 1-based numbers.
using LossRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What the first reading counted when some of it had to be counted
// coarsely: kept until the pair is read again to make its percentiles
// exact.
struct CoarseCounts {
    Histogram sent, received, d, relative;
};

// The figures of delay variation that one alignment gives, in ticks.
struct VariationFigures {
    double jitter = 0, mean_abs_d = 0;
    double ipdv_p50 = 0, ipdv_p95 = 0, ipdv_p99 = 0;
    double pdv_p50 = 0, pdv_p95 = 0, pdv_p99 = 0;
};

// The same figures where the loss runs whose place is not sure lie one
// place earlier, and one place later, than the best alignment put them.
// A run moved one place over changes the implied delay of the one arrival
// beside it (the one before it when moved earlier, the one after it when
// moved later), so the three alignments bound what the times allow.
// Where many runs are uncertain, the times may allow places further off
// as well: the figures of the alignments that lean each way (align_tilt)
// join the range.
struct Placements {
    VariationFigures earlier, later;
    std::vector<VariationFigures> leaning;
};

struct Measurement {
    Direction direction = Direction::download;
    // Every time figure is in ticks of this many per millisecond: 1 from
    // the logs, 1000 (microseconds) from traces, whose paths then stand
    // for the records'.
    std::uint32_t ticks_per_ms = 1;
    // The family of the run's addresses: 6 where a record or trace shows
    // IPv6 ones (pulsehub and pulsetap -6), 4 otherwise, as the programs
    // run by default. It decides the headers the IP rate counts.
    int address_family = 4;
    std::string sender_path, receiver_path;
    LogRecord sender, receiver;
    SideFigures sent, received;

    // Loss, known only when both records are complete.
    std::optional<Loss> loss;
    // Where datagrams were lost, when the alignment tells: none for the
    // exact one, the first run_limit (align.h) of an inferred one.
    std::optional<LossRuns> loss_runs;

    // How sure the inferred alignment is, once the times were weighed (the
    // first reading of an inferred alignment): how many of its loss runs (of
    // all, beyond those kept) could as well lie elsewhere (the next best
    // alignment costs less than a millisecond more), and the least such
    // margin in ms (infinity without a run).
    std::optional<notes::Confidence> confidence;

    // Delay variation. D belongs to each arrival after the first that the
    // alignment pairs with a send.
    Alignment alignment = Alignment::none;
    double reference_spacing = 0;  // the sender's median spacing, which prices losses at the ends
    std::uint64_t d_count = 0;
    Summary d_summary;
    double jitter = 0;       // RFC 3550 interarrival jitter after the last D
    double mean_abs_d = 0;   // mean of |D|
    double ipdv_p50 = 0, ipdv_p95 = 0, ipdv_p99 = 0;
    double pdv_p50 = 0, pdv_p95 = 0, pdv_p99 = 0;
    // How far IPDV and PDV may be from the exact percentiles: 0 but when
    // their values spread too widely to count exactly in one reading and
    // the reading could not be repeated for them.
    double percentile_bound = 0;

    // The two clocks' relative rate, once a reading has paired sends with
    // arrivals (none without an alignment). When it is taken out, D,
    // jitter, IPDV and PDV above are the figures without it, and the PDV
    // as read (with the drift in) is kept here.
    std::optional<ClockSkew> skew;
    struct Pdv {
        double p50, p95, p99;
    };
    std::optional<Pdv> pdv_as_read;

    // Set when the first reading's percentiles are not exact yet.
    std::shared_ptr<CoarseCounts> coarse;
    // When the inferred alignment holds loss runs whose place is not sure:
    // the figures under their neighbouring placements, read with the ones
    // above (and, like them, without the skew when it is taken out).
    std::optional<Placements> placements;
    // Readings of leaning alignments still due before the range is judged
    // (with full_queue, the first of three is the queue's own reading).
    int leaning_due = 0;
    // Behind a bottleneck that paces the arrivals: every reading after the
    // first places the losses where a full queue drops them
    // (align_queue_prior), and its figures replace the first reading's.
    bool full_queue = false;

    PictureData picture;             // when asked for
    std::vector<Note> notes;  // for the reader, worded by the render stage (note_text)
};

// The loss as a count, when it is known and can be told.
inline const Lost* counted_loss(const Measurement& m) { return m.loss ? std::get_if<Lost>(&*m.loss) : nullptr; }

// How many more arrived than were sent, when they did.
inline const Surplus* surplus(const Measurement& m) { return m.loss ? std::get_if<Surplus>(&*m.loss) : nullptr; }

// Loss runs of an inferred alignment in all, beyond those kept.
inline std::uint64_t loss_runs_total(const Measurement& m) { return m.confidence ? m.confidence->runs : 0; }

// A skew that changes the figures when taken out.
inline bool skew_to_take_out(const Measurement& m) {
    return m.skew && m.skew->state == ClockSkew::State::taken_out && m.skew->slope != 0;
}

// The skew is to be taken out but the figures still hold it: one more
// reading is due.
inline bool skew_pending(const Measurement& m) { return skew_to_take_out(m) && !m.pdv_as_read; }

// Where the per-datagram rows go while a pair is read, and the picture.
struct PairOutputs {
    std::FILE* csv = nullptr;  // rows appended here when set
    bool csv_failed = false;
    bool picture = false;
};

}  // namespace pulse::report

#endif
