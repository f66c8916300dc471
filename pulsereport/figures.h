// Stage 4, figures: order statistics, counts of whole numbers and each
// side's rates.
//
// Contract: pure functions of what they are given; every figure that needs
// more than the data holds is left out (its has_ flag false) with a reason
// where a reader would ask for one. Times are in the caller's ticks.
#ifndef PULSEREPORT_FIGURES_H
#define PULSEREPORT_FIGURES_H

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "parse.h"

namespace pulse::report {

// Order statistics of a sequence of values. Percentiles interpolate
// linearly between the two nearest ranks (the median of 1 2 3 4 is 2.5);
// the standard deviation is that of the whole population.
struct Summary {
    std::uint64_t count = 0;
    double min = 0, mean = 0, median = 0, p95 = 0, p99 = 0, max = 0, stddev = 0;
    // How far the percentiles may be from the exact ones: 0 but from a
    // coarse histogram that was not read again.
    double bound = 0;
};

// Reorders `values` (it is used as scratch space).
Summary summarize(std::vector<double>& values);

// The p-th percentile (0..100) of `values`, which may be reordered.
double percentile(std::vector<double>& values, double p);
// Several at once, into `out` (one per entry of `ps`).
void percentiles(std::vector<double>& values, std::initializer_list<double> ps, double* out);

// What the values kept in memory (KeptValues) may take, in bytes, shared by
// the histograms of one reading.
struct KeepBudget {
    std::size_t bytes = 0;
};

// The values a coarse histogram counted, in memory, so that its percentiles
// are found exactly without reading the values again. In ms records the
// values a histogram is given one after another lie close (the running sum
// of D moves by a few half milliseconds a datagram), so each is kept as
// its step from the one before: one nibble for a step within +-7, else an
// escape nibble and the step in nibbles of three bits each. Their order
// does not matter, only which values there are; those counted before the
// histogram went coarse are kept in ascending order. The nibbles fill
// chunks of fixed size, so that the memory grows by a chunk at a time and
// is never copied.
struct KeptValues {
    static constexpr std::size_t chunk_bytes = std::size_t(1) << 16;
    KeepBudget* budget = nullptr;  // none: nothing is kept
    std::vector<std::vector<std::uint8_t>> chunks;
    std::uint64_t nibbles = 0;
    std::uint64_t room = 0;  // nibbles the chunks hold
    std::int64_t last = 0;
    // Values kept after the histogram went coarse are counted in its
    // buckets only when the reading is over (count_kept): those from nibble
    // `counted` on, the value before them `counted_last`.
    std::uint64_t counted = 0;
    std::int64_t counted_last = 0;
    bool lost = false;  // the budget ran out, and the histogram needs a reading again
};

// Counts of whole numbers: exact order statistics in bounded memory,
// whatever the values. Values within a window (up to `dense_limit` wide)
// are counted in an array; rarer far values in a sorted map of up to
// `sparse_limit` of them. Beyond that (values spread over millions, as the
// implied delay of a long run whose clocks drift apart) every value is
// counted in `coarse_size` buckets whose width doubles as the spread
// grows; the ranks the percentiles need are then found exactly from the
// values kept in memory (settle_from_memory) or, when they did not fit, by
// reading the same values again (refine_start), each reading narrowing
// their buckets by coarse_size. Without either, the percentiles are
// interpolated within their buckets and Summary::bound says by how much
// they may be off.
struct Histogram {
    static constexpr std::size_t dense_limit = std::size_t(1) << 17;
    static constexpr std::size_t sparse_limit = 4096;
    static constexpr std::size_t coarse_size = std::size_t(1) << 14;
    std::int64_t base = 0;
    std::vector<std::uint64_t> dense;
    std::map<std::int64_t, std::uint64_t> sparse;
    std::uint64_t count = 0;

    // Coarse counting: bucket i holds the values v with v >> shift ==
    // first + i. The moments are kept about `pivot`, so that they stay
    // exact for values far from 0.
    bool coarse = false;
    unsigned shift = 0;
    std::int64_t first = 0;
    std::vector<std::uint64_t> buckets;
    std::int64_t low = 0, high = 0, pivot = 0;
    long double sum = 0, squares = 0;
    // Whether a coarse histogram counts the moments above; without them its
    // summary's mean and standard deviation are NaN. The running sum of D
    // needs only its percentiles and its least, and its moments would be a
    // chain of long double sums per datagram.
    bool moments = true;
    std::uint64_t zeros = 0;

    // A reading again: the values within each target's range are counted
    // at a finer width, and nothing else is.
    struct Target {
        std::int64_t low = 0;        // v >> shift == (low >> shift) + i counts in fine[i]
        unsigned shift = 0;
        std::uint64_t below = 0;     // values below `low`
        std::vector<std::uint64_t> fine;
        std::vector<std::uint64_t> ranks;  // the 0-based ranks that lie within it
    };
    bool refining = false;
    std::vector<Target> targets;
    std::vector<std::pair<std::uint64_t, std::int64_t>> resolved;  // rank, value

    // Set (keep_values) for a first reading that would otherwise be
    // followed by readings again.
    KeptValues kept;
};

// An empty histogram that counts no moments (Histogram::moments).
inline Histogram histogram_without_moments() {
    Histogram h;
    h.moments = false;
    return h;
}

// From now on, should `h` go coarse, keeps its values within `budget`
// (which must outlive the counting, up to settle_from_memory).
void keep_values(Histogram& h, KeepBudget& budget);

// Counts in the buckets the values kept but not counted yet: before
// anything else reads a histogram that keeps its values.
void count_kept(Histogram& h);

// Finds the values of a coarse histogram's percentiles from the values it
// kept, as the readings again would (refine_start), gives back the memory
// and keeps nothing more. True when the histogram needs no reading again:
// it is exact, or its percentiles were found; false when it is coarse and
// its values could not all be kept.
bool settle_from_memory(Histogram& h);

// A value outside the dense window: counted in the map or the buckets,
// kept (KeptValues), or counted again for a reading's targets.
void add_far_slowly(Histogram& h, std::int64_t value);
// The same, inline where most far values end: a coarse histogram that
// keeps its values takes a small step as one nibble into the chunk being
// filled, and nothing else. No call, so that a reading's loop keeps its
// sums in registers.
inline void add_far(Histogram& h, std::int64_t value) {
    KeptValues& k = h.kept;
    const std::uint64_t step = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(k.last);
    if (k.budget != nullptr && h.coarse && !h.refining && step + 7 < 15 && k.nibbles < k.room) {
        k.chunks.back()[(k.nibbles >> 1) % KeptValues::chunk_bytes] |=
            static_cast<std::uint8_t>((step & 15) << ((k.nibbles & 1) * 4));
        ++k.nibbles;
        k.last = value;
        ++h.count;
        return;
    }
    add_far_slowly(h, value);
}
inline void add(Histogram& h, std::int64_t value) {
    const std::uint64_t at = static_cast<std::uint64_t>(value - h.base);
    if (at < h.dense.size()) {
        ++h.dense[at];
        ++h.count;
    } else {
        add_far(h, value);
    }
}
// Calls `each(value, count)` for every value counted, in ascending order;
// a coarse histogram gives each bucket's count at its lowest value.
template <typename F>
void for_each_count(const Histogram& h, F each) {
    if (h.coarse) {
        for (std::size_t i = 0; i < h.buckets.size(); ++i)
            if (h.buckets[i] != 0)
                each(std::max(h.low, (h.first + static_cast<std::int64_t>(i)) * (std::int64_t(1) << h.shift)),
                     h.buckets[i]);
        return;
    }
    auto it = h.sparse.begin();
    for (; it != h.sparse.end() && it->first < h.base; ++it) each(it->first, it->second);
    for (std::size_t i = 0; i < h.dense.size(); ++i)
        if (h.dense[i] != 0) each(h.base + static_cast<std::int64_t>(i), h.dense[i]);
    for (; it != h.sparse.end(); ++it) each(it->first, it->second);
}
// How many of the values counted were 0.
std::uint64_t zeros(const Histogram& h);

// Readies a coarse histogram for one more reading of the same values, for
// the ranks its percentiles still lack; false when it needs none (it is
// exact, or every rank was found). Between two readings the values must be
// given again in full, by the same calls.
bool refine_start(Histogram& h);

// The summary of the values counted, each multiplied by `unit`.
Summary summarize(const Histogram& h, double unit = 1);

// A time span in clock ticks is off by less than one tick (each end is read
// from the clock, which counts whole ticks); a rate over it is given only
// when that keeps it within 10 %: over at least this many ticks.
constexpr std::uint64_t least_rate_ticks = 10;

// Where a rate came from: the side's own record, or (when the record's
// millisecond times are too short to give it) the trace of the same run.
enum class RateSource { none, record, trace };

// A side's rates over the elapsed time.
struct Rate {
    RateSource source;
    double datagrams_per_s;
    double bits_per_s;     // of the payload (the datagrams' bytes as logged)
    double ip_bits_per_s;  // with the IP and UDP header of each datagram (ip_udp_header_bytes)
};

// A side's rates over the stream itself, from the first datagram to the last.
struct StreamRate {
    RateSource source;
    double datagrams_per_s;
    double bits_per_s;  // of the payload
};

struct SideFigures {
    // Over the elapsed time: needs the summary and an elapsed time of at
    // least least_rate_ticks.
    std::optional<Rate> rate;
    std::string rate_reason;  // why there is none, when a complete record has none
    // Over the stream itself (the sender's sends, the receiver's arrivals):
    // the receiver's elapsed time holds its waits before and after the
    // stream, this does not. Needs the summary, two datagrams and a span of
    // at least least_rate_ticks.
    std::optional<StreamRate> stream_rate;
    std::string stream_rate_reason;
    std::optional<double> payload_size;  // needs the summary and at least one datagram
    // The spacing of the side's delays. When most of them read 0 (a burst
    // faster than the clock ticks) its figures tell the clock, not the
    // stream: only the count is given, with the reason, unless the trace
    // of the same run gives them (spacing_source).
    Summary spacing;
    std::string spacing_reason;
    RateSource spacing_source = RateSource::record;
};

// One side's rates and spacing from its record and the counts of its
// delays, in ticks of `ticks_per_ms` per millisecond; the IP rate counts
// the headers of `address_family` (4 or 6).
SideFigures side_figures(const LogRecord& record, const Histogram& counts, std::uint32_t ticks_per_ms,
                         int address_family);

}  // namespace pulse::report

#endif
