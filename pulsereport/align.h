// Lining up the arrivals of a measurement with its sends when datagrams
// were lost. The datagrams are identical and carry no sequence number, so
// the records say only how many arrived and when; which ones is inferred.
//
// The model: one path that does not reorder, so the arrivals are a
// subsequence of the sends. Matching arrival k with send j = k + l (l: the
// sends lost so far) implies a one-way delay A(k) - T(j), up to an offset
// that nobody knows. Through a real path that delay moves slowly (a queue
// fills and drains) and within the path's bounds; a loss placed at the
// wrong datagram shifts it by whole send spacings for the stretch in
// between. So the aligner takes the monotone matching whose implied delay
// changes least from arrival to arrival and keeps closest to its own
// slowly moving level.
//
// It is a dynamic programme over (arrival k, loss count l) in a band of
// align_band loss counts around where the previous arrival's delay predicts
// the next arrival; decisions are committed once they are align_window
// arrivals old, so memory is fixed whatever the length of the records, and
// the two records are fed in one pass, side by side, as the aligner asks.
//
// Times are integer ticks of a resolution that the caller states (ticks per
// millisecond): whole milliseconds for the programs' logs, finer for
// captured traces. Nothing here depends on the unit but the few thresholds,
// which are given in milliseconds and scaled.
#ifndef PULSEREPORT_ALIGN_H
#define PULSEREPORT_ALIGN_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pulse::report {

// Loss counts considered per arrival; arrivals held before the older half
// of them is committed; send times held (a gap of more sends than this
// between two arrivals cannot be aligned).
constexpr std::size_t align_band = 48;
constexpr std::size_t align_window = 2048;
constexpr std::size_t align_sends_held = std::size_t(1) << 16;
// The beam: a state with more losses than the best state of its arrival
// is dropped once its cost stands more than the larger of these above the
// best's. A loss count further from the best costs about a spacing and a
// quarter more per count, so this keeps some seven states above the best
// on a steady stream, and it lies far above sure_margin_ms, so that
// whether a run is sure never rests on a dropped state. States with fewer
// losses than the best are all kept: once dropped, no later state could
// give those losses back, and a receiver that stalls for a few spacings
// makes them costlier than 100 ms for a while before they win again.
// A reading that leans earlier (a negative align_tilt) drops nothing.
//
// A margin is the cost of the second best predecessor less the best's, as
// before, whenever that second best lies within the beam; where it does
// not and a state it could come through was dropped, the margin is only
// known to exceed the beam less what the state itself stands above the
// best, and is given as that lower bound (AlignedSend::margin_bounded).
constexpr double align_beam_ms = 16;
constexpr double align_beam_spacings = 8;

// One send as the alignment sees it, in the sender's order.
struct AlignedSend {
    std::uint64_t send = 0;         // 1-based, the sender's numbering
    std::int64_t send_time = 0;     // ticks since the first send
    bool arrived = false;           // matched with an arrival; else lost (or, after the
                                    // last arrival of an unfinished record, not known)
    std::uint64_t arrival = 0;      // 1-based, in the receiver's order, when arrived
    std::int64_t arrival_time = 0;  // ticks since the first arrival, when arrived
    // When arrived: how much costlier (ticks) the best alignment is that
    // reaches this match through another predecessor. Small where the loss
    // just before could as well lie one position over; infinity where
    // there was no alternative.
    double margin = 0;
    // The margin is a lower bound: its alternative was dropped by the beam
    // (see align_beam_ms).
    bool margin_bounded = false;
};

// The aligner's whole state; fixed size after align_start. Use it only
// through the functions below.
struct Aligner {
    std::uint64_t sends_total = 0, arrivals_total = 0, loss = 0;
    double ticks_per_ms = 1;
    double lead_price = 0;  // ticks per send lost before the first arrival
    bool failed = false;  // the records cannot be aligned (see align_failed)

    // Send times of sends [next_emit, sends], in a ring.
    std::vector<std::int64_t> send_time;
    std::uint64_t sends = 0;  // sends given
    std::int64_t first_send_time = 0;

    std::uint64_t arrivals = 0;  // arrivals given
    std::int64_t first_arrival_time = 0;
    std::optional<std::int64_t> pending;  // the time of arrival `arrivals`, until it is processed
    // The band of the waiting arrival once the send it is predicted at is
    // there (later sends cannot move it), while next_emit stays where it was.
    std::uint64_t band_arrival = 0;  // 0 when none
    std::uint64_t band_emit = 0, band_low = 0, band_high = 0;

    // The states of the latest arrival processed: loss counts
    // [frontier_low, frontier_low + frontier_count).
    std::uint64_t frontier_low = 0;
    std::size_t frontier_count = 0;
    // The states kept by the beam lie in [live_low, live_high); those
    // outside are not read.
    std::size_t live_low = 0, live_high = 0;
    std::size_t best = 0;  // the first state of least cost
    double beam = 0;           // ticks above the least cost where a state is dropped
    std::uint64_t dropped_from = 0;  // the least loss count of a state dropped: a margin
                                     // at or above it may be only a lower bound
    double beam_floor = 0;     // the least a dropped state of the frontier may cost
    std::vector<double> cost, level, seen;
    std::vector<double> delay;  // whole ticks, held as the sums need them; one slot past the
                                // band, where the weighing sets a sentinel past the live states
    // For a reading leaning earlier only (see process): per state a bound
    // on what it offers, the live states by it, and where they stand.
    std::vector<double> key;           // per state: a bound on what it offers (see order_frontier)
    std::vector<std::uint8_t> order;   // the live states by key
    std::size_t ordered = 0;
    std::vector<std::uint64_t> below;  // per count b: the places in `order` of the states below b
    std::vector<double> next_cost, next_level, next_seen;  // scratch
    std::vector<double> next_delay;                       // scratch

    // Per arrival in the window (slot (k - 1) % align_window): its band's
    // low end, its time, and per state the predecessor (offset in the
    // previous band) and margin.
    std::vector<std::uint64_t> node_low;
    std::vector<std::uint8_t> node_from, node_to;  // the band's states weighed
    std::vector<std::int64_t> node_time;
    std::vector<std::uint8_t> node_pred;
    std::vector<float> node_margin;
    // The usual reading finds only each state's best predecessor; the
    // margin, which needs the second best as well, is weighed once the
    // arrival is committed, and only for the state committed. For that the
    // slot keeps what the predecessors offered when the arrival was
    // processed: their costs, delays and levels (per state, as node_pred),
    // their live range and loss count, and the beam's floor and least
    // dropped loss count. node_later is 0 where the margins were weighed
    // with the arrival (into node_margin).
    std::vector<double> node_pcost, node_pdelay, node_plevel;
    std::vector<std::uint8_t> node_plive_low, node_plive_high, node_later;
    std::vector<std::uint64_t> node_plow, node_dropped_from;
    std::vector<double> node_floor;
    std::vector<std::uint8_t> path;  // scratch for tracebacks
    std::uint64_t processed = 0;  // arrivals processed
    std::uint64_t committed = 0;  // arrivals committed
    std::uint64_t committed_l = 0;  // the loss count of the last one
    double final_margin = 0;      // of the choice of the last arrival's state
    bool final_margin_bounded = false;  // it is a lower bound (see align_beam_ms)

    // Committed matches not yet given out: arrival, loss count, margin.
    struct Match {
        std::uint64_t arrival = 0, send = 0;
        std::int64_t arrival_time = 0;
        double margin = 0;
        bool margin_bounded = false;
    };
    std::vector<Match> out;
    std::size_t out_next = 0;
    std::uint64_t next_emit = 1;  // the next send to give out
    bool all_committed = false;

    // Ticks added per loss counted at each arrival (align_tilt); 0 for the
    // best alignment.
    double tilt = 0;

    // A full queue's implied delay and how far below it a drop may stand
    // (align_queue_prior); a slack of 0 weighs nothing.
    std::int64_t full_delay = 0;
    double full_slack = 0;
};

// Leans the alignment to one side: every arrival pays `ticks_per_loss`
// for each loss counted before it, so a loss run placed one arrival later
// saves that much. A run whose place is sure costs more than that to move
// and stays; one whose place the times hardly tell moves as far as that
// price lets it: a positive tilt gives a later placement of the losses,
// a negative one an earlier. Call after align_start.
inline void align_tilt(Aligner& a, double ticks_per_loss) { a.tilt = ticks_per_loss; }

// Weighs where the losses fall as a queue that drops only when full
// would. `full_delay` is the implied delay of a full queue, in the ticks
// the aligner is fed (arrival time less send time, each clock from its
// first datagram); each datagram placed lost before an arrival whose delay
// stands more than `slack` ticks below it costs a price per tick of the
// shortfall. Behind a bottleneck the arrivals come at its pace whatever
// was sent, and the times alone would as well place the losses while its
// queue was still filling, flattening the rise of the delay into a
// stretch of early losses (10 sends early in a run through a 1 Mbit/s
// token bucket); a tail drop never loses a datagram while its queue is
// short. Off after align_start.
inline void align_queue_prior(Aligner& a, std::int64_t full_delay, double slack) {
    a.full_delay = full_delay;
    a.full_slack = slack;
}

// Makes `a` ready for one pair of records of `sends` sends and `arrivals`
// arrivals (arrivals <= sends, else the aligner fails at once), with times
// in ticks of 1/ticks_per_ms ms. `spacing` is the sender's typical spacing
// in ticks (its median). Each send lost before the first arrival is priced
// at one and a half spacings. The times cannot tell a stream that lost its
// first datagram from one that lost its last, and without a price a
// matching that shifts every arrival by a few sends (and then lets the
// delay creep) would win wherever a queue fills at the start; sends after
// the last arrival cost nothing, since a receiver that stops early (an
// unfinished record) leaves them so.
void align_start(Aligner& a, std::uint64_t sends, std::uint64_t arrivals, double ticks_per_ms,
                 double spacing);

// What the aligner needs next: an arrival (when none waits to be placed),
// else a send. Both false once everything was given (or it failed).
// Inline, as they are asked once per datagram fed.
inline bool align_wants_arrival(const Aligner& a) {
    return !a.failed && !a.pending && a.arrivals < a.arrivals_total;
}
inline bool align_wants_send(const Aligner& a) {
    if (a.failed || a.sends >= a.sends_total) return false;
    if (a.pending) return true;  // it waits for sends, or it would have been placed
    return a.arrivals >= a.arrivals_total;
}

// The next send's and the next arrival's time, in order; each at least the
// one before.
void align_send(Aligner& a, std::int64_t time);
void align_arrival(Aligner& a, std::int64_t time);

// align_next where something may be settled.
bool align_next_settled(Aligner& a, AlignedSend& out);
// Takes the next send of the alignment into `out`, in the sender's order;
// false when none is settled yet. After everything was given, every send
// comes out exactly once (unless the aligner failed). It is asked after
// every datagram fed and mostly nothing is settled: that answer costs no
// call.
inline bool align_next(Aligner& a, AlignedSend& out) {
    if (a.out.empty() && !a.all_committed) return false;
    return align_next_settled(a, out);
}

// True when the records cannot be aligned: more arrivals than sends, or a
// gap of more than align_sends_held sends between two arrivals.
inline bool align_failed(const Aligner& a) { return a.failed; }

// What the alignment says about the loss, gathered as its sends come out:
// where the losses were, as runs of sent-datagram numbers, and how sure
// their places are. Margins are in milliseconds.
struct LossTally {
    double ticks_per_ms = 1;
    std::uint64_t lost = 0;        // before the last arrival
    std::uint64_t runs_total = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [first, last]; the first run_limit
    // A run whose place is not sure: the best alignment that places it
    // otherwise costs less than sure_margin_ms more.
    std::uint64_t uncertain_runs = 0;
    std::uint64_t uncertain_lost = 0;
    double least_margin = 0;  // ms; infinity while there is no run
    bool least_margin_bounded = false;  // it is a lower bound (see align_beam_ms)
    std::uint64_t arrivals = 0;
    // Trailing sends after the last arrival.
    std::uint64_t trailing = 0;
    // Internal: the run that ended at the latest arrival waits for the
    // next arrival's margin.
    bool run_open = false;
    std::uint64_t open_first = 0, open_last = 0;
    double open_margin = 0;
    bool open_bounded = false;
    std::uint64_t run_first = 0;  // of the run being gathered, 0 when none
};

constexpr std::size_t run_limit = 100000;
constexpr double sure_margin_ms = 1;

void tally_start(LossTally& t, double ticks_per_ms);
// Adds the next send (in the sender's order).
void tally_send(LossTally& t, const AlignedSend& s);
// Closes the tally after the last send; `final_margin` is the aligner's
// (Aligner::final_margin, a lower bound when final_margin_bounded), and `trailing_lost` says whether the sends after
// the last arrival were lost (the receiver's record is complete) or are
// not known.
void tally_end(LossTally& t, double final_margin, bool trailing_lost, bool final_margin_bounded = false);

// Whether the alignment can be trusted to give delay figures. A loss run
// placed one position off shifts the implied delay of the one arrival
// beside it by a spacing, so a few uncertain runs among many arrivals move
// no percentile; at most one uncertain run per 50 arrivals (or a single
// one) is accepted. Where there are more, the times do not tell which
// datagrams were lost (a bottleneck paces the arrivals whatever was sent,
// or the delay swings by more than a spacing), and figures built on one
// guess among several would be made up.
bool alignment_supported(const LossTally& t);

// The whole alignment of two sequences of times held in memory, for tests
// and small records. Empty when they cannot be aligned.
std::vector<AlignedSend> align_all(const std::vector<std::int64_t>& send_times,
                                   const std::vector<std::int64_t>& arrival_times, double ticks_per_ms);

}  // namespace pulse::report

#endif
