// Stage 3, align: the per-datagram loops that read a pair's two delay
// streams side by side, feed D into the figures of delay variation, and
// (on the second reading) write the CSV rows and gather the picture.
//
// Contract: read_exact pairs arrival k with send k, touching each delay
// once and holding nothing per datagram; read_rows and read_aligned are
// the second reading, under the alignment the verdict called for
// (read_aligned asks the aligner of align.h which sends arrived). None of
// them allocates per datagram.
#ifndef PULSEREPORT_ALIGN_STREAM_H
#define PULSEREPORT_ALIGN_STREAM_H

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "figures.h"
#include "measurement.h"
#include "parse.h"
#include "skew.h"
#include "trace.h"

namespace pulse::report {

// Delay values of one record, a batch at a time, from its file, from a
// trace or (tests) from memory.
struct Source {
    LogFile* log = nullptr;
    TraceFile* trace = nullptr;
    LogRecord* record = nullptr;
    const std::vector<std::uint32_t>* values = nullptr;
    std::size_t taken = 0;  // of `values`
    static constexpr std::size_t batch_size = 4096;
    std::uint32_t batch[batch_size];
    std::size_t at = 0, count = 0;
};

// Refills the batch; false once the record's delays are over.
bool pull(Source& source);

inline bool next_value(Source& source, std::uint32_t& value) {
    if (source.at == source.count && !pull(source)) return false;
    value = source.batch[source.at++];
    return true;
}

// Everything that follows from D, fed one D at a time in half
// milliseconds (D against a median can be a half).
struct Variation {
    Histogram d;
    Histogram relative = histogram_without_moments();  // only its percentiles and least are read
    std::int64_t running = 0;
    double jitter = 0;
    std::uint64_t sum_abs = 0;
    std::uint64_t count = 0;
    // The first reading's implied delays, for the clock skew (not wanted
    // by a reading again for the percentiles alone).
    Envelope envelope;
    bool envelope_wanted = true;
    // The delays with the skew taken out (add_deskewed), in ticks.
    std::optional<double> deskewed_first;
    double deskewed_previous = 0;
};

// One D into `sums` (anything with Variation's running, jitter, sum_abs
// and count: the Variation itself, or a loop's own copy, which the
// compiler keeps in registers, where through the Variation each store into
// a histogram would have it store and load them again) and into the two
// histograms.
template <typename Sums>
inline void add_d_to(Sums& sums, Histogram& d, Histogram& relative, std::int64_t d_half) {
    if (sums.count == 0) add(relative, 0);  // the first arrival is the reference
    ++sums.count;
    add(d, d_half);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(d_half < 0 ? -d_half : d_half);
    sums.jitter += (static_cast<double>(magnitude) * 0.5 - sums.jitter) / 16.0;
    sums.sum_abs += magnitude;
    sums.running += d_half;
    add(relative, sums.running);
}

inline void add_d(Variation& v, std::int64_t d_half) { add_d_to(v, v.d, v.relative, d_half); }

// The same from a datagram's delay with the clock skew taken out (in
// ticks, no longer whole): the first call sets the reference, each later
// one gives a D. D and PDV are counted to the half tick, as read; the
// jitter takes D whole.
inline void add_deskewed(Variation& v, double delay) {
    if (!v.deskewed_first) {
        v.deskewed_first = delay;
        v.deskewed_previous = delay;
        return;
    }
    const double d = delay - v.deskewed_previous;
    v.deskewed_previous = delay;
    if (v.count == 0) add(v.relative, 0);
    ++v.count;
    add(v.d, std::llround(2 * d));
    v.jitter += (std::fabs(d) - v.jitter) / 16.0;
    v.sum_abs += static_cast<std::uint64_t>(std::llround(2 * std::fabs(d)));
    add(v.relative, std::llround(2 * (delay - *v.deskewed_first)));
}

// The figures of delay variation from what `v` gathered.
void fill_variation(Measurement& m, const Variation& v);

// The same figures on their own, for an alignment beside the best one.
VariationFigures variation_figures(const Variation& v);

// The same from a reading that took the skew out; the PDV of the reading
// before, with the drift in, is kept as the PDV as read.
void fill_deskewed(Measurement& m, const Variation& v);

// Both sides' delays and the D of the exact pairing (arrival spacing k
// with send spacing k+1), as tight as reading allows: this is the loop a
// record of a billion delays goes through.
void read_exact(Source& sent, Source& received, Histogram& sent_counts, Histogram& received_counts,
                Variation& variation);

// The second reading of a pair: row by row as the CSV has them (row i
// holds send delay i, arrival delay i-1 and its D), with the alignment
// the summaries called for, the rows and the picture.
bool read_rows(Source& sent, Source& received, Measurement& m, PairOutputs& outputs);

// The reading of a pair whose alignment is inferred: both records are fed
// to the aligner as it asks, and its sends come out in the sender's order,
// each with the arrival it was matched with, if any. Row j of the CSV
// holds send j's delay and, when it arrived, its arrival delay and D.
// The first call decides whether the alignment holds (Measurement::confidence);
// a later one (for the rows and the picture) repeats the same matching.
bool read_aligned(Source& sent, Source& received, Measurement& m, PairOutputs& outputs);

}  // namespace pulse::report

#endif
