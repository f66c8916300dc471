// The aligner: a Viterbi search over (arrival, send) with a level carried
// by each survivor, committed a window behind the newest arrival.
#include "align.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double infinite = std::numeric_limits<double>::infinity();
// How fast a survivor's level follows its implied delays: an exponential
// average over about this many arrivals. Slow enough that a matching which
// drifts (one loss placed too early, then one too few) pays for every
// arrival until its level catches up; fast enough for a queue that fills.
constexpr double level_arrivals = 32;
// The price of giving up one send as lost, in ms of cost: below any real
// difference in delay, so it only breaks ties.
constexpr double loss_price = 0.125;
// The price of each send given up before the first arrival or after the
// last. A stream shifted by whole sends looks about as good as the true
// one in between, and the programs' start often holds up the first
// arrivals; only datagrams lost within the stream are told by the times.
constexpr double lead_price = 8;
// Candidates besides those near the predicted time: the sends right after
// the previous match, so a delay that jumps (a stall, a queue) can still
// be matched without loss.
constexpr std::uint64_t next_sends = 4;
// Sends within this many ms of the predicted time are candidates: a few
// times the distance that the implied delay keeps from its level, within
// these bounds.
constexpr double band_least_ms = 4;
constexpr double band_most_ms = 64;

std::int64_t band_ms(const Aligner& a) {
    if (a.frontier.empty()) return static_cast<std::int64_t>(band_most_ms);
    return static_cast<std::int64_t>(std::clamp(band_least_ms + 4 * a.frontier[a.best].spread, band_least_ms, band_most_ms));
}

std::int64_t time_of(const Aligner& a, std::uint64_t send) {
    return a.send_time[(send - 1) % align_sends_held];
}

// The first held send whose time is at least `t` (sends + 1 when none).
std::uint64_t first_at_or_after(const Aligner& a, std::int64_t t) {
    std::uint64_t lo = a.first_held, hi = a.sends + 1;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (time_of(a, mid) < t) lo = mid + 1; else hi = mid;
    }
    return lo;
}

double predicted_level(const Aligner& a) {
    return a.frontier.empty() ? 0 : a.frontier[a.best].level;
}

// True when every send the waiting arrival could be matched with is held.
bool ready(const Aligner& a) {
    if (a.sends_ended) return true;
    const std::uint64_t k = a.arrivals;
    if (a.known_loss >= 0) return a.sends >= k + static_cast<std::uint64_t>(a.known_loss);
    if (a.frontier.empty()) return a.sends >= align_states;
    const std::uint64_t after = a.frontier[a.best].send + next_sends;
    if (a.sends < after) return false;
    const std::int64_t expected = a.last_arrival_time - static_cast<std::int64_t>(std::llround(predicted_level(a)));
    if (a.last_send_time > expected + band_ms(a)) return true;
    const std::uint64_t predicted = first_at_or_after(a, expected);
    return a.sends >= predicted + align_states / 2;
}

std::size_t slot_of(std::uint64_t arrival) { return static_cast<std::size_t>((arrival - 1) % align_window); }

// Commits arrivals up to `upto` along the best path: traces back from the
// newest arrival, emits the oldest, and marks every candidate that does not
// descend from what was committed as dead, so later paths stay consistent
// with it.
void commit(Aligner& a, std::uint64_t upto) {
    if (a.processed == 0 || upto <= a.committed) return;
    // Best surviving state of the newest arrival.
    std::size_t state = a.best;
    for (std::uint64_t k = a.processed; k > a.committed; --k) {
        a.trace[slot_of(k)] = static_cast<std::uint16_t>(state);
        if (k > a.committed + 1) state = a.node_pred[slot_of(k) * align_states + state];
    }
    for (std::uint64_t k = a.committed + 1; k <= upto; ++k) {
        const std::size_t at = slot_of(k) * align_states + a.trace[slot_of(k)];
        AlignedArrival m;
        m.arrival = k;
        m.send = a.node_send[at];
        m.lost_before = m.send - a.last_committed_send - 1;
        m.delay = a.node_delay[at];
        m.margin = a.node_margin[at];
        m.spread = a.node_spread[at];
        a.out.push_back(m);
        a.last_committed_send = m.send;
    }
    a.committed = upto;
    // Descendants of anything but the committed match of `upto` die.
    const std::size_t kept = a.trace[slot_of(upto)];
    for (std::uint64_t k = upto + 1; k <= a.processed; ++k) {
        const std::size_t s = slot_of(k);
        for (std::size_t i = 0; i < a.node_count[s]; ++i) {
            const std::size_t p = a.node_pred[s * align_states + i];
            const bool parent_alive = k == upto + 1 ? p == kept
                                                    : a.node_alive[slot_of(k - 1) * align_states + p] != 0;
            a.node_alive[s * align_states + i] = parent_alive ? 1 : 0;
        }
    }
    if (a.processed > upto) {
        const std::size_t s = slot_of(a.processed);
        for (std::size_t i = 0; i < a.frontier.size(); ++i) a.frontier[i].alive = a.node_alive[s * align_states + i] != 0;
    }
}

void add_candidates(std::uint64_t from, std::uint64_t to, std::vector<std::uint64_t>& out) {
    for (std::uint64_t j = from; j <= to; ++j) out.push_back(j);
}

// Places the waiting arrival.
void process(Aligner& a) {
    const std::uint64_t k = a.arrivals;
    const std::int64_t at = a.last_arrival_time;
    a.has_pending = false;

    // Candidate sends, ascending.
    std::uint64_t low = a.first_held, high = a.sends;
    if (a.known_loss >= 0) {
        low = std::max(low, k);
        high = std::min(high, k + static_cast<std::uint64_t>(a.known_loss));
    }
    std::vector<std::uint64_t>& candidates = a.candidates;
    candidates.clear();
    if (a.frontier.empty()) {
        add_candidates(low, std::min(high, low + align_states - 1), candidates);
    } else {
        std::uint64_t previous_low = UINT64_MAX;
        for (const AlignState& s : a.frontier)
            if (s.alive) previous_low = std::min(previous_low, s.send);
        low = std::max(low, previous_low + 1);
        const std::uint64_t next = a.frontier[a.best].send + 1;
        const std::int64_t expected = at - static_cast<std::int64_t>(std::llround(predicted_level(a)));
        const std::int64_t band = band_ms(a);
        std::uint64_t band_low = std::max(low, first_at_or_after(a, expected - band));
        std::uint64_t band_high = std::min(high, first_at_or_after(a, expected + band + 1) - 1);
        const std::uint64_t predicted = std::clamp(first_at_or_after(a, expected), low, std::max(low, high));
        // Never more than the candidates held: keep those nearest the
        // predicted send.
        const std::uint64_t half = (align_states - next_sends) / 2;
        band_low = std::max(band_low, predicted > half ? predicted - half : 1);
        band_high = std::min(band_high, predicted + half);
        const std::uint64_t next_low = std::max(low, next), next_high = std::min(high, next + next_sends - 1);
        if (next_low <= next_high && next_high + 1 < band_low) {
            add_candidates(next_low, next_high, candidates);
            add_candidates(band_low, band_high, candidates);
        } else {
            add_candidates(std::min(next_low, band_low), std::max(next_high, band_high), candidates);
        }
        // The arrival must be matchable even when the band lies wholly
        // before what the previous arrival could have used.
        if (candidates.empty() && low <= high) add_candidates(low, std::min(high, low + next_sends - 1), candidates);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    if (candidates.size() > align_states) candidates.resize(align_states);

    const std::size_t s = slot_of(k);
    std::vector<AlignState>& next_frontier = a.next_frontier;
    next_frontier.clear();
    std::size_t scan = 0;
    // The two predecessors with the least cost after paying for the sends
    // between them and the candidate (cost - price * send, compared as the
    // candidate is the same for all).
    std::size_t first = SIZE_MAX, second = SIZE_MAX;
    const auto key = [&](std::size_t i) { return a.frontier[i].cost - loss_price * static_cast<double>(a.frontier[i].send); };
    double best_cost = infinite;
    std::size_t best_index = 0;
    for (const std::uint64_t j : candidates) {
        const std::int64_t delay = at - time_of(a, j);
        AlignState state;
        state.send = j;
        std::uint16_t pred = 0;
        double margin = infinite;
        if (a.frontier.empty()) {
            state.cost = lead_price * static_cast<double>(j - 1);
            state.level = static_cast<double>(delay);
            state.seen = 1;
        } else {
            while (scan < a.frontier.size() && a.frontier[scan].send < j) {
                if (a.frontier[scan].alive && std::isfinite(a.frontier[scan].cost)) {
                    if (first == SIZE_MAX || key(scan) < key(first)) {
                        second = first;
                        first = scan;
                    } else if (second == SIZE_MAX || key(scan) < key(second)) {
                        second = scan;
                    }
                }
                ++scan;
            }
            if (first == SIZE_MAX) continue;
            const auto total = [&](std::size_t i) {
                const AlignState& p = a.frontier[i];
                return p.cost + loss_price * static_cast<double>(j - p.send - 1) +
                       std::fabs(static_cast<double>(delay) - p.level);
            };
            std::size_t chosen = first;
            double cost = total(first);
            if (second != SIZE_MAX) {
                const double other = total(second);
                if (other < cost) {
                    margin = cost - other;
                    cost = other;
                    chosen = second;
                } else {
                    margin = other - cost;
                }
            }
            const AlignState& p = a.frontier[chosen];
            state.cost = cost;
            // A plain mean until the level has seen enough arrivals, so the
            // first one (often held up while the programs start) does not
            // weigh for long.
            state.seen = std::min(p.seen + 1, level_arrivals);
            state.level = p.level + (static_cast<double>(delay) - p.level) / state.seen;
            state.spread = p.spread + (std::fabs(static_cast<double>(delay) - p.level) - p.spread) / state.seen;
            pred = static_cast<std::uint16_t>(chosen);
        }
        const std::size_t i = next_frontier.size();
        const std::size_t node = s * align_states + i;
        a.node_send[node] = j;
        a.node_delay[node] = delay;
        a.node_pred[node] = pred;
        a.node_margin[node] = static_cast<float>(margin);
        a.node_spread[node] = static_cast<float>(state.spread);
        a.node_alive[node] = 1;
        if (state.cost < best_cost) {
            best_cost = state.cost;
            best_index = i;
        }
        next_frontier.push_back(state);
    }
    if (next_frontier.empty()) {
        a.failed = true;
        return;
    }
    // Costs only matter relative to each other; keep them small.
    for (AlignState& st : next_frontier) st.cost -= best_cost;
    a.node_count[s] = static_cast<std::uint16_t>(next_frontier.size());
    a.frontier.swap(next_frontier);
    a.best = best_index;
    a.processed = k;
    if (a.processed - a.committed >= align_window) commit(a, a.committed + align_window / 2);
}

void try_process(Aligner& a) {
    if (a.has_pending && !a.failed && ready(a)) process(a);
}

void finish_if_done(Aligner& a) {
    if (a.finished || !a.sends_ended || !a.arrivals_ended || a.has_pending) return;
    a.finished = true;
    if (a.failed || a.processed == 0) return;
    // Sends after the last match count as lost for the comparison too.
    double best = infinite;
    for (std::size_t i = 0; i < a.frontier.size(); ++i) {
        const AlignState& st = a.frontier[i];
        if (!st.alive) continue;
        // Without both counts a record may simply have stopped early, and
        // sends after the last arrival are the likely case, not a loss.
        const double price = a.known_loss >= 0 ? lead_price : loss_price;
        const double cost = st.cost + price * static_cast<double>(a.sends - st.send);
        if (cost < best) {
            best = cost;
            a.best = i;
        }
    }
    commit(a, a.processed);
}

}  // namespace

void align_start(Aligner& a, std::int64_t known_loss) {
    a = Aligner{};
    a.known_loss = known_loss;
    a.send_time.assign(align_sends_held, 0);
    a.frontier.reserve(align_states);
    a.node_send.assign(align_window * align_states, 0);
    a.node_delay.assign(align_window * align_states, 0);
    a.node_pred.assign(align_window * align_states, 0);
    a.node_margin.assign(align_window * align_states, 0);
    a.node_spread.assign(align_window * align_states, 0);
    a.node_alive.assign(align_window * align_states, 0);
    a.node_count.assign(align_window, 0);
    a.trace.assign(align_window, 0);
    a.candidates.reserve(2 * align_states + 2 * next_sends);
    a.next_frontier.reserve(align_states);
    a.out.reserve(align_window);
}

bool align_wants_arrival(const Aligner& a) { return !a.arrivals_ended && !a.has_pending && !a.failed; }

bool align_wants_send(const Aligner& a) {
    if (a.sends_ended) return false;
    if (a.failed) return true;  // the rest is only counted
    if (a.has_pending) return !ready(a);
    return a.arrivals_ended;
}

void align_send(Aligner& a, std::uint32_t delay) {
    ++a.sends;
    a.last_send_time = a.sends == 1 ? 0 : a.last_send_time + delay;
    if (a.sends - a.first_held + 1 > align_sends_held) ++a.first_held;
    a.send_time[(a.sends - 1) % align_sends_held] = a.last_send_time;
    try_process(a);
}

void align_sends_end(Aligner& a) {
    a.sends_ended = true;
    try_process(a);
    finish_if_done(a);
}

void align_arrival(Aligner& a, std::uint32_t delay) {
    ++a.arrivals;
    a.last_arrival_time = a.arrivals == 1 ? 0 : a.last_arrival_time + delay;
    a.has_pending = true;
    if (a.sends_ended && a.sends < a.arrivals) {
        a.failed = true;
        a.has_pending = false;
    }
    try_process(a);
}

void align_arrivals_end(Aligner& a) {
    a.arrivals_ended = true;
    finish_if_done(a);
}

bool align_next(Aligner& a, AlignedArrival& out) {
    if (a.out_next >= a.out.size()) {
        a.out.clear();
        a.out_next = 0;
        return false;
    }
    out = a.out[a.out_next++];
    return true;
}

std::uint64_t align_trailing_sends(const Aligner& a) {
    return a.sends > a.last_committed_send ? a.sends - a.last_committed_send : 0;
}

std::vector<AlignedArrival> align_all(const std::vector<std::uint32_t>& send_delays,
                                      const std::vector<std::uint32_t>& arrival_delays,
                                      std::int64_t known_loss) {
    Aligner a;
    align_start(a, known_loss);
    std::vector<AlignedArrival> result;
    std::size_t next_send = 0, next_arrival = 0;
    const std::size_t arrivals = arrival_delays.size() + 1;
    AlignedArrival m;
    for (;;) {
        if (align_wants_arrival(a)) {
            if (next_arrival < arrivals) {
                align_arrival(a, next_arrival == 0 ? 0 : arrival_delays[next_arrival - 1]);
                ++next_arrival;
            } else {
                align_arrivals_end(a);
            }
        } else if (align_wants_send(a)) {
            if (next_send < send_delays.size()) align_send(a, send_delays[next_send++]);
            else align_sends_end(a);
        } else {
            break;
        }
        while (align_next(a, m)) result.push_back(m);
    }
    if (a.failed) result.clear();
    return result;
}

void tally_start(LossTally& t) {
    t = LossTally{};
    t.least_margin = infinite;
}

namespace {
void add_run(LossTally& t, std::uint64_t first, std::uint64_t last, double margin, double spread) {
    t.lost += last - first + 1;
    ++t.runs_total;
    if (t.runs.size() < run_limit) t.runs.emplace_back(first, last);
    if (margin < sure_margin_ms || spread >= sure_spread_ms) ++t.uncertain_runs;
    t.least_margin = std::min(t.least_margin, margin);
}
}  // namespace

void tally_match(LossTally& t, const AlignedArrival& m) {
    if (m.lost_before > 0) add_run(t, m.send - m.lost_before, m.send - 1, m.margin, m.spread);
    t.previous_send = m.send;
    ++t.matches;
}

void tally_end(LossTally& t, std::uint64_t sends, bool trailing_lost) {
    // Nothing but the end follows a trailing run, so its place is only as
    // sure as the rest.
    if (trailing_lost && sends > t.previous_send) add_run(t, t.previous_send + 1, sends, infinite, 0);
}
