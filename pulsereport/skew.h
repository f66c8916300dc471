// The relative rate of the two hosts' tick clocks, read from the lower
// envelope of the implied one-way delays.
//
// Each side times its datagrams with its own clock. When the receiver's
// clock runs faster than the sender's by a fraction e, the implied delay of
// a datagram sent at time t (arrival time less send time, each on its own
// clock) grows by e * t on top of the path's floor and its queues. Queues
// only ever add delay, so the floor shows through from below: the line that
// lies under every point and as close to them as possible follows the
// clocks, not the queues. That line is an edge of the points' lower convex
// hull, the one over the mean send time (the sum of the distances to a line
// under all points is largest where the line is lowest at that mean).
//
// Contract: pure; points are given in the order they were sent (times never
// decrease), in the records' ticks. Memory follows the hull, not the points:
// a convex chain of whole-tick points within a box of X by Y ticks has at
// most a few (X * Y)^(1/3) vertices, and beyond hull_limit the chain is
// thinned (the line then lies under the kept vertices only).
#ifndef PULSEREPORT_SKEW_H
#define PULSEREPORT_SKEW_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace pulse::report {

// The lower envelope of (send time, implied delay) points, built as they
// stream by.
struct Envelope {
    struct Vertex {
        std::int64_t t, d;
    };
    static constexpr std::size_t hull_limit = std::size_t(1) << 16;
    std::vector<Vertex> hull;
    std::uint64_t count = 0;
    double sum_t = 0;  // for the mean send time
    bool thinned = false;
    // The lowest point of each stretch of the run (up to low_limit
    // stretches of per_low points, twice as long whenever they run out):
    // a clock skew leaves every stretch touching the line, a floor that
    // wanders leaves some far above it, though the hull passes under them.
    static constexpr std::size_t low_limit = 128;
    std::vector<Vertex> lows;
    std::uint64_t per_low = 1, in_low = 0;
    // The span of every point's time and delay so far: while their
    // product stays within a double's integers, every test of the hull is
    // exact (see envelope_add_run).
    std::int64_t t_first = 0, d_low = 0, d_high = 0;
};

// Every other inner vertex dropped: what is left is still convex.
void thin(Envelope& e);
// Two stretches made one, for twice as many points each.
void merge_lows(Envelope& e);

// The hull's part of envelope_add: the point joins the lower hull.
inline void hull_add(Envelope& e, std::int64_t t, std::int64_t d) {
    std::vector<Envelope::Vertex>& h = e.hull;
    // Of points sent at the same time only the lowest can be on the
    // envelope; keeping one also keeps every edge's time span above zero.
    if (!h.empty() && h.back().t == t) {
        if (h.back().d <= d) return;
        h.pop_back();
    }
    // Pop while the last vertex does not lie below the line from the one
    // before it to the new point. In doubles: the products of a long
    // trace's microseconds pass 64 bits, and a wrong call between two
    // nearly collinear vertices moves the line by less than a tick.
    while (h.size() >= 2) {
        const Envelope::Vertex& a = h[h.size() - 2];
        const Envelope::Vertex& b = h.back();
        if (static_cast<double>(b.t - a.t) * static_cast<double>(d - a.d) >
            static_cast<double>(b.d - a.d) * static_cast<double>(t - a.t))
            break;
        h.pop_back();
    }
    h.push_back({t, d});
    if (h.size() > Envelope::hull_limit) thin(e);
}

// Adds the point of a datagram sent at `t` whose implied delay is `d`; `t`
// is at least the `t` of every point before it. Inline: every datagram of
// a record goes through it.
inline void envelope_add(Envelope& e, std::int64_t t, std::int64_t d) {
    if (e.count == 0) {
        e.t_first = t;
        e.d_low = e.d_high = d;
    }
    e.d_low = std::min(e.d_low, d);
    e.d_high = std::max(e.d_high, d);
    ++e.count;
    e.sum_t += static_cast<double>(t);
    if (e.lows.empty() || e.in_low == e.per_low) {
        if (e.lows.size() == Envelope::low_limit) merge_lows(e);
        e.lows.push_back({t, d});
        e.in_low = 1;
    } else {
        if (d < e.lows.back().d) e.lows.back() = {t, d};
        ++e.in_low;
    }
    hull_add(e, t, d);
}

// Adds a run of `n` points, each sent at t[i] with implied delay d[i], in
// order: the envelope ends exactly as envelope_add on each in turn leaves
// it. Faster on long runs: a point that some earlier and some later point
// of the run both lie no higher than sits on or above the segment between
// them, so it is no vertex of the hull, and the hull skips it (when the
// hull's tests are exact and it cannot reach hull_limit within the run;
// else every point of the run goes to the hull one by one).
void envelope_add_run(Envelope& e, const std::int64_t* t, const std::int64_t* d, std::size_t n);

// What the envelope says of the two clocks.
struct ClockSkew {
    enum class State {
        taken_out,  // measured, and taken out of D, jitter, IPDV and PDV
        too_large,  // measured, but beyond what two tick clocks differ by: left in
        not_a_line,  // the envelope bends: its floor moved by itself, and no rate is told
        too_short,  // the run is too short to tell a skew from the clock's tick
    };
    State state = State::too_short;
    std::optional<double> ppm;  // how much faster the receiver's clock runs, parts per million
    double slope = 0;           // the fraction taken out of the delays: ppm / 10^6 when taken_out, else 0
    std::int64_t span_ticks = 0;  // from the first send of the envelope to its last
    double bend_ticks = 0;        // how far above the line the lowest point of a stretch lies, at most
};

// Two tick clocks, even undisciplined crystals, differ by tens of ppm; a
// drift beyond this is something else (a route change, a clock stepped),
// which taking a line out would hide.
constexpr double skew_limit_ppm = 1000;

// A skew is told only to within one tick over the run: the run must be
// long enough to tell it to this many ppm.
constexpr double skew_least_resolution_ppm = 100;

// Two clocks at two rates keep the lowest delays of every stretch of the
// run on a straight line, to within a tick of each clock. Delays whose
// floor lies further above the line somewhere moved by themselves (a route
// that changed, a clock that was set, records that do not belong
// together), and a line taken out of them would be made up.
constexpr double skew_bend_limit_ms = 2;

// The skew the envelope shows, in ticks of `ticks_per_ms` per millisecond.
// Too short when there are fewer than three points or their span gives a
// resolution coarser than skew_least_resolution_ppm; not a line when the
// lowest point of a stretch lies above the line by more than
// skew_bend_limit_ms and a tick (beyond what the line's slope moves
// within the stretch).
ClockSkew fit_skew(const Envelope& e, std::uint32_t ticks_per_ms);

// The delay of a datagram sent at `t` with the skew taken out: what it
// would read if the receiver's clock ran at the sender's rate.
inline double deskewed(const ClockSkew& skew, std::int64_t t, std::int64_t d) {
    return static_cast<double>(d) - skew.slope * static_cast<double>(t);
}

}  // namespace pulse::report

#endif
