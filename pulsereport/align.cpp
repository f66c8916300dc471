// The aligner: a dynamic programme over (arrival, loss count) in a moving
// band, committed a window behind the newest arrival.
#include "align.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace pulse::report {

namespace {

constexpr double infinite = std::numeric_limits<double>::infinity();
constexpr std::size_t band = align_band;
static_assert(band <= 64, "the places of a band's states in their order fit one 64-bit word");
// How much it costs the implied delay to keep away from the level of its
// own path, per tick of distance and arrival, against one tick of change
// between two arrivals. Change alone would let a matching creep: declare
// too few losses, let the delay rise by a fraction of a spacing per
// arrival (which costs little change each time) and put the rest of the
// losses after the last arrival. The distance from the level makes such a
// drift pay at every arrival.
constexpr double level_weight = 0.25;
// The level is the mean of the implied delays of its path, over at most
// this many of the latest. Slow, so that a stretch matched one send off
// keeps paying for it: a receiver that stalls for a few spacings makes the
// times around a loss ambiguous, and a quick level would let the loss slide
// hundreds of datagrams away for the price of two steps of the delay.
constexpr double level_arrivals = 512;
// A power of two, so that dividing by it is exact as a product.
static_assert(std::has_single_bit(static_cast<unsigned>(level_arrivals)) && level_arrivals == static_cast<unsigned>(level_arrivals));
// What a datagram placed lost while the queue was short costs, per tick of
// the shortfall (align_queue_prior). At one tick per tick, a token bucket
// at 1400 kbit/s still had its losses placed 5 to 8 sends early: the slow
// rise of the delay costs the level's pull at every later arrival, and a
// flat stretch of early losses bought that back. At four, the placements
// of six runs through 1 to 1.4 Mbit/s gave PDV p95 - p50 within 0.3 ms of
// the captured one; at twenty, within 1 ms.
constexpr double short_queue_weight = 4;

// How far an arrival's delay `d` stands below a full queue's, beyond the
// slack a drop may leave (align_queue_prior); 0 when the prior is off.
double short_of_full(const Aligner& a, double d) {
    return a.full_slack > 0 ? std::max(0.0, static_cast<double>(a.full_delay) - a.full_slack - d) : 0;
}

std::size_t slot_of(std::uint64_t arrival) { return static_cast<std::size_t>((arrival - 1) % align_window); }

std::int64_t time_of(const Aligner& a, std::uint64_t send) {
    return a.send_time[static_cast<std::size_t>((send - 1) % align_sends_held)];
}

// The least loss count any later arrival may take: that of the last
// committed arrival.
std::uint64_t committed_loss(const Aligner& a) { return a.committed == 0 ? 0 : a.committed_l; }

// The first state of least cost among the live ones.
std::size_t best_state(const Aligner& a) {
    std::size_t best = a.live_low;
    for (std::size_t i = a.live_low + 1; i < a.live_high; ++i)
        if (a.cost[i] < a.cost[best]) best = i;
    return best;
}

}  // namespace

namespace {

// The band of loss counts [low, high] for the waiting arrival, when the
// sends it needs are there; false when it needs more sends first.
bool band_for(Aligner& a, std::uint64_t& low, std::uint64_t& high) {
    const std::uint64_t k = a.arrivals;
    if (k == 1) {
        low = 0;
        high = std::min<std::uint64_t>(a.loss, band - 1);
        return a.sends >= std::min(a.sends_total, k + high);
    }
    // Mostly the arrival waits for a send or two past its band: the band
    // found before stands, as below nothing but the sends has moved since.
    if (a.band_arrival == k && a.band_emit == a.next_emit) {
        low = a.band_low;
        high = a.band_high;
        return a.sends >= std::min(a.sends_total, k + high);
    }
    const std::size_t best = a.best;
    const std::uint64_t floor_loss = std::max(a.frontier_low, committed_loss(a));
    const std::uint64_t best_loss = a.frontier_low + best;
    // Where the previous arrival's delay puts this one: the send whose time
    // is nearest the arrival's time less that delay.
    const std::int64_t target = *a.pending - static_cast<std::int64_t>(a.delay[best]);
    if (a.sends < a.sends_total && (a.sends == 0 || time_of(a, a.sends) < target)) return false;
    // The first send in [lo, hi) not before the target. It lies mostly
    // within a send or two of the best state's successor, so the search
    // gallops out from there before it halves; the send times never fall,
    // so it finds the same send as halving the whole range.
    std::uint64_t lo = std::max(a.next_emit, k + floor_loss), hi = a.sends + 1;
    if (lo < hi) {
        const std::uint64_t guess = std::clamp(k + best_loss, lo, hi - 1);
        std::uint64_t step = 1;
        if (time_of(a, guess) < target) {
            lo = guess + 1;
            while (lo < hi) {
                const std::uint64_t probe = lo + std::min(step, hi - lo) - 1;
                if (time_of(a, probe) >= target) {
                    hi = probe;
                    break;
                }
                lo = probe + 1;
                step *= 2;
            }
        } else {
            hi = guess;
            while (lo < hi) {
                const std::uint64_t probe = hi - std::min(step, hi - lo);
                if (time_of(a, probe) < target) {
                    lo = probe + 1;
                    break;
                }
                hi = probe;
                step *= 2;
            }
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (time_of(a, mid) < target) lo = mid + 1;
        else hi = mid;
    }
    std::uint64_t predicted = std::min(lo, a.sends);
    if (predicted > k + floor_loss && predicted <= a.sends &&
        target - time_of(a, predicted - 1) < time_of(a, predicted) - target)
        --predicted;
    const std::uint64_t predicted_loss = predicted > k ? predicted - k : 0;
    const std::uint64_t quarter = band / 4;
    const std::uint64_t nearer = std::min(best_loss, predicted_loss);
    low = std::max(floor_loss, nearer > quarter ? nearer - quarter : 0);
    // A gap of many sends between two arrivals: the band moves to it
    // rather than stretching back to the previous arrival's loss count.
    if (predicted_loss + quarter >= low + band) low = std::max(floor_loss, predicted_loss - band / 2);
    low = std::min(low, a.loss);
    high = std::min<std::uint64_t>(a.loss, low + band - 1);
    // The first send not before the target was found among those given,
    // so the sends still to come cannot change it.
    if (lo <= a.sends) {
        a.band_arrival = k;
        a.band_emit = a.next_emit;
        a.band_low = low;
        a.band_high = high;
    }
    return a.sends >= std::min(a.sends_total, k + high);
}

// Each live state of the frontier's key, the least that any arrival
// reached through it can cost when its delay is not above the state's
// (cost + delay + level_weight * level, less (1 + level_weight) times the
// arrival's delay), the live states in the order of their keys, and for
// each loss count where those below it stand in that order.
void order_frontier(Aligner& a) {
    std::uint8_t live[band];
    std::size_t n = 0, least = 0;
    for (std::size_t i = a.live_low; i < a.live_high; ++i) {
        if (a.cost[i] == infinite) continue;
        a.key[i] = a.cost[i] + a.delay[i] + level_weight * a.level[i];
        if (n > 0 && a.key[i] < a.key[live[least]]) least = n;
        live[n++] = static_cast<std::uint8_t>(i);
    }
    a.ordered = n;
    // The keys mostly fall to the best state and rise after it (a loss
    // count further from the best costs more, and its delay differs by
    // more): then the two sides are merged, the rest is sorted.
    bool falls = true, rises = true;
    for (std::size_t i = 1; i <= least; ++i) falls = falls && a.key[live[i]] <= a.key[live[i - 1]];
    for (std::size_t i = least + 1; i < n; ++i) rises = rises && a.key[live[i]] >= a.key[live[i - 1]];
    if (falls && rises) {
        std::size_t down = least, up = least, at = 0;  // live[down - 1] and live[up] are next
        while (down > 0 && up < n)
            a.order[at++] = a.key[live[down - 1]] < a.key[live[up]] ? live[--down] : live[up++];
        while (down > 0) a.order[at++] = live[--down];
        while (up < n) a.order[at++] = live[up++];
    } else {
        std::copy(live, live + n, a.order.begin());
        std::sort(a.order.begin(), a.order.begin() + static_cast<std::ptrdiff_t>(n),
                  [&](std::uint8_t x, std::uint8_t y) { return a.key[x] < a.key[y]; });
    }
    // below[b] (b in [live_low, live_high]): a bit for each place in the
    // order whose state lies below b.
    std::uint64_t place_of[band];
    for (std::size_t i = a.live_low; i < a.live_high; ++i) place_of[i] = 0;
    for (std::size_t place = 0; place < a.ordered; ++place) place_of[a.order[place]] = std::uint64_t(1) << place;
    a.below[a.live_low] = 0;
    for (std::size_t i = a.live_low; i < a.live_high; ++i) a.below[i + 1] = a.below[i] | place_of[i];
}

// The margin of state `state` of arrival `k` (its slot `s`), as the weighing
// of the arrival would have given it, from what the slot kept of the
// predecessors: what its predecessor offers against the least that any
// other offers, as the sums in process make them. Negative where it is only
// a lower bound.
float later_margin(const Aligner& a, std::uint64_t k, std::size_t s, std::size_t state) {
    const std::uint64_t l = a.node_low[s] + state;
    const double d = static_cast<double>(a.node_time[s] - time_of(a, k + l));
    const double* const pcost = a.node_pcost.data() + s * band;
    const double* const pdelay = a.node_pdelay.data() + s * band;
    const double* const plevel = a.node_plevel.data() + s * band;
    const std::size_t top = static_cast<std::size_t>(
        std::min<std::uint64_t>(l - a.node_plow[s], a.node_plive_high[s] - 1u));
    const std::size_t pred = a.node_pred[s * band + state];
    const auto offer = [&](std::size_t p) {
        return pcost[p] + std::fabs(d - pdelay[p]) + level_weight * std::fabs(d - plevel[p]);
    };
    const double cost = offer(pred);
    // Two sweeps without a branch on the sums, either side of the predecessor.
    double second = infinite;
    for (std::size_t p = a.node_plive_low[s]; p < pred; ++p) second = std::min(second, offer(p));
    for (std::size_t p = pred + 1; p <= top; ++p) second = std::min(second, offer(p));
    const double floor = a.node_floor[s];
    if (second > floor && l >= a.node_dropped_from[s]) return -static_cast<float>(std::max(0.0, floor - cost));
    return static_cast<float>(second - cost);
}

// Commits arrivals up to `upto` along the path that ends in state `state`
// of the newest arrival, and makes every state that does not descend from
// what was committed unreachable.
void commit(Aligner& a, std::uint64_t upto, std::size_t state) {
    if (upto <= a.committed) return;
    for (std::uint64_t k = a.processed; k > a.committed; --k) {
        a.path[slot_of(k)] = static_cast<std::uint8_t>(state);
        if (k > a.committed + 1) state = a.node_pred[slot_of(k) * band + state];
    }
    for (std::uint64_t k = a.committed + 1; k <= upto; ++k) {
        const std::size_t s = slot_of(k);
        Aligner::Match m;
        m.arrival = k;
        a.committed_l = a.node_low[s] + a.path[s];
        m.send = k + a.committed_l;
        m.arrival_time = a.node_time[s];
        const float margin = a.node_later[s] ? later_margin(a, k, s, a.path[s]) : a.node_margin[s * band + a.path[s]];
        m.margin_bounded = std::signbit(margin);
        m.margin = std::fabs(margin);
        a.out.push_back(m);
    }
    a.committed = upto;
    // The states that descend from the last committed one, a byte each:
    // a state's byte is a plain load through its predecessor, where a bit
    // would take shifts and masks.
    std::uint8_t alive[band] = {}, next[band];
    alive[a.path[slot_of(upto)]] = 1;
    for (std::uint64_t k = upto + 1; k <= a.processed; ++k) {
        const std::size_t s = slot_of(k);
        const std::uint8_t* const preds = a.node_pred.data() + s * band;
        std::fill(next, next + band, std::uint8_t(0));
        for (std::size_t i = a.node_from[s]; i < a.node_to[s]; ++i) next[i] = alive[preds[i]];
        std::copy(next, next + band, alive);
    }
    for (std::size_t i = a.live_low; i < a.live_high; ++i)
        if (alive[i] == 0) a.cost[i] = infinite;
    if (a.tilt < 0) order_frontier(a);
}

void process(Aligner& a, std::uint64_t low, std::uint64_t high) {
    const std::uint64_t k = a.arrivals;
    const std::int64_t at = *a.pending;
    a.pending.reset();
    const std::size_t s = slot_of(k);
    const std::size_t count = static_cast<std::size_t>(high - low + 1);
    // States below the least live predecessor's loss count have none.
    std::size_t from = 0;
    if (k > 1) {
        const std::uint64_t reach = a.frontier_low + a.live_low;
        from = reach > low ? static_cast<std::size_t>(std::min<std::uint64_t>(reach - low, count)) : 0;
    }
    // What a predecessor dropped by the beam could offer at least: where the
    // second best found costs more, the margin is only known to reach this
    // far. It concerns only the states at or above the least loss count
    // dropped, which are the only ones such a predecessor reaches.
    const double floor = a.beam_floor;
    // Bounds on what the predecessors offer, from their costs as they stand
    // (after the lean): a predecessor p whose delay is not below the
    // arrival's delay d costs at least key(p) - 1.25 d, with key(p) =
    // cost + delay + level / 4; one whose delay is below it at least
    // cost - delay + d. Their least over the predecessors up to p (keys)
    // and from p on (the others) bound whole stretches of them at once.
    // The usual reading bounds the others more loosely and more cheaply:
    // the delays fall as the loss counts rise, so every predecessor from p
    // on whose delay is below d costs at least the least cost plus
    // d - delay(p). It also keeps, over the predecessors up to p, which
    // has the least key (the first) and the second least key.
    double up_to[band], second_up_to[band], from_on[band];
    std::uint8_t least_up_to[band];
    double least_cost = infinite;  // of the live predecessors
    if (k > 1) {
        const double* const pcost = a.cost.data();
        const double* const pdelay = a.delay.data();
        const double* const plevel = a.level.data();
        const std::size_t live_low = a.live_low, live_high = a.live_high;
        double least_key = infinite, second_key = infinite;
        std::size_t least_key_at = live_low;
        for (std::size_t p = live_low; p < live_high; ++p) {
            const double key = pcost[p] + pdelay[p] + level_weight * plevel[p];
            if (key < least_key) {
                second_key = least_key;
                least_key = key;
                least_key_at = p;
            } else {
                second_key = std::min(second_key, key);
            }
            up_to[p] = least_key;
            second_up_to[p] = second_key;
            least_up_to[p] = static_cast<std::uint8_t>(least_key_at);
            least_cost = std::min(least_cost, pcost[p]);
        }
        // Only the readings that lean earlier or weigh the queue use these.
        if (a.tilt < 0 || a.full_slack > 0) {
            double least_other = infinite;
            for (std::size_t p = live_high; p-- > live_low;) {
                least_other = std::min(least_other, pcost[p] - pdelay[p]);
                from_on[p] = least_other;
            }
        }
    }
    // A reading that leans earlier weighs its predecessors in the order of
    // their keys before the lean, as it always has: the ranges were judged
    // on the placements that gives.
    const bool by_keys = a.tilt < 0;
    // Nor does it drop any state: which predecessors it weighs depends on
    // which states there are.
    const double beam = by_keys ? infinite : a.beam;
    double least = infinite;
    std::size_t to = from, least_at = from;
    std::size_t nearer = a.live_low;  // the first predecessor whose delay is below the arrival's
    // The usual case (no lean earlier, no queue prior) in a loop of its
    // own: the same sums in the same order, without the branches the other
    // readings need.
    const bool plain = k > 1 && !by_keys && !(a.full_slack > 0);
    if (plain) {
        const double* const pcost = a.cost.data();
        const double* const plevel = a.level.data();
        const double* const pseen = a.seen.data();
        // What the margins will be weighed from, once committed.
        std::copy(pcost + a.live_low, pcost + a.live_high, a.node_pcost.data() + s * band + a.live_low);
        std::copy(a.delay.data() + a.live_low, a.delay.data() + a.live_high,
                  a.node_pdelay.data() + s * band + a.live_low);
        std::copy(plevel + a.live_low, plevel + a.live_high, a.node_plevel.data() + s * band + a.live_low);
        a.node_plive_low[s] = static_cast<std::uint8_t>(a.live_low);
        a.node_plive_high[s] = static_cast<std::uint8_t>(a.live_high);
        a.node_plow[s] = a.frontier_low;
        a.node_floor[s] = floor;
        a.node_dropped_from[s] = a.dropped_from;
        a.node_later[s] = 1;
        // A delay below every arrival's past the live states ends the
        // search for the nearer predecessors without a count.
        a.delay[a.live_high] = -infinite;
        const double* const pdelay = a.delay.data();
        const std::size_t live_low = a.live_low, live_high = a.live_high;
        const std::uint64_t frontier_low = a.frontier_low;
        const double least_key = up_to[live_high - 1];
        const std::int64_t* const sends = a.send_time.data();
        // The predecessors are gathered on the stack and copied after the
        // loop: a byte stored through the node's array could alias any
        // member, and every state would read them all again.
        std::uint8_t preds[band];
        // The send of state i and its offset from the frontier's low end
        // move with i.
        std::size_t send_at = static_cast<std::size_t>((k + low + from - 1) % align_sends_held);
        const std::uint64_t above_frontier = low - frontier_low;
        // The bounds' allowance for rounding, taken once for the band at its
        // largest delay (the delays fall with i, so it lies at one end): an
        // allowance larger than a state needs only passes over fewer.
        const double slack =
            from < count ? 1e-9 * (1 + std::max(std::fabs(static_cast<double>(at - sends[send_at])),
                                                std::fabs(static_cast<double>(at - time_of(a, k + low + count - 1)))))
                         : 0;
        for (std::size_t i = from; i < count; ++i, send_at = (send_at + 1) % align_sends_held) {
            const std::int64_t delay = at - sends[send_at];
            const double d = static_cast<double>(delay);
            while (pdelay[nearer] >= d) ++nearer;
            if (nearer == live_high &&
                least_key - (1 + level_weight) * d > least + beam + slack + 1e-9 * std::fabs(least))
                break;
            double cost = infinite;
            std::size_t pred = 0;
            const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(above_frontier + i, live_high - 1));
            const std::size_t bounded = std::min(nearer, top + 1);
            // Upwards the loss counts rise, so a tie never moves the best
            // to an earlier predecessor; downwards every one is earlier.
            // Only the best is sought here: the margin, which needs the
            // second, is weighed for the one state committed (later_margin),
            // so the bounds end each side once they pass the best alone.
            // An unreachable predecessor (infinite cost) needs no test of its
            // own: it is the best only while no reachable one was found, when
            // this state stays unreachable and its predecessor is never
            // followed.
            const auto weigh_up = [&](std::size_t p) {
                const double c = pcost[p] + std::fabs(d - pdelay[p]) +
                                 level_weight * std::fabs(d - plevel[p]);
                if (c < cost) {
                    cost = c;
                    pred = p;
                }
            };
            const auto weigh_down = [&](std::size_t p) {
                const double c = pcost[p] + std::fabs(d - pdelay[p]) +
                                 level_weight * std::fabs(d - plevel[p]);
                if (c <= cost) {
                    cost = c;
                    pred = p;
                }
            };
            // Weighing a predecessor that a bound would pass over changes
            // nothing, so the nearest upwards is weighed unchecked: no best
            // stands yet to pass it over.
            std::size_t up = bounded;
            if (up <= top) weigh_up(up++);
            for (; up <= top; ++up) {
                if (least_cost + (d - pdelay[up]) > cost + slack) break;
                weigh_up(up);
            }
            // Below, the predecessor of least key mostly offers the least (its
            // bound is exact where d is not above its level): weighed first,
            // it often shows every other one there (their keys at least the
            // second least) to be costlier, and the sweep is spared. Where
            // it does not, the sweep weighs it again in its place, which
            // changes nothing, so ties still go to the fewest losses.
            std::size_t down = bounded;
            if (down > live_low) {
                weigh_down(least_up_to[down - 1]);
                if (second_up_to[down - 1] - (1 + level_weight) * d > cost + slack) down = live_low;
                else weigh_down(--down);
            }
            while (down-- > live_low) {
                if (up_to[down] - (1 + level_weight) * d > cost + slack) break;
                weigh_down(down);
            }
            double level = d, seen = 1;
            if (cost != infinite) {
                seen = std::min(pseen[pred] + 1, level_arrivals);
                // Dividing by a power of two is exact as a product: the
                // usual, saturated count costs no division.
                const double diff = d - plevel[pred];
                level = plevel[pred] + (seen == level_arrivals ? diff * (1 / level_arrivals) : diff / seen);
            }
            a.next_cost[i] = cost;
            a.next_delay[i] = d;
            a.next_level[i] = level;
            a.next_seen[i] = seen;
            preds[i] = static_cast<std::uint8_t>(pred);
            if (cost < least) {
                least = cost;
                least_at = i;
            }
            to = i + 1;
        }
        std::copy(preds + from, preds + to, a.node_pred.data() + s * band + from);
    }
    if (!plain) a.node_later[s] = 0;
    for (std::size_t i = plain ? count : from; i < count; ++i) {
        const std::uint64_t l = low + i;
        const std::int64_t delay = at - time_of(a, k + l);
        double cost = infinite, margin = infinite, level = static_cast<double>(delay), seen = 1;
        bool margin_bounded = false;
        std::size_t pred = 0;
        if (k == 1) {
            cost = a.lead_price * static_cast<double>(l);
            // An empty queue drops nothing either: without this, an aligner
            // leaning earlier would place the losses before the first
            // arrival, where nothing else prices them.
            cost += static_cast<double>(l) * short_queue_weight * short_of_full(a, static_cast<double>(delay));
        } else {
            const double d = static_cast<double>(delay);
            const double slack = 1e-9 * (1 + std::fabs(d));  // for the rounding of the bounds
            while (nearer < a.live_high && a.delay[nearer] >= d) ++nearer;
            // Once the delay is below every predecessor's, this state and
            // every one after it (more losses, lower delays) cost at least
            // the least key less 1.25 d: past the least found plus the
            // beam, none of them could be kept.
            if (nearer == a.live_high &&
                up_to[a.live_high - 1] - (1 + level_weight) * d > least + beam + slack + 1e-9 * std::fabs(least))
                break;
            // The best and the second come out as the two least of all the
            // predecessors (ties to the lowest loss count), as a full scan
            // gives them.
            double second = infinite;
            // How far short of a full queue this state's delay stands, for
            // the losses placed before it (align_queue_prior). It only adds,
            // so the bounds hold.
            const double short_queue = short_of_full(a, d);
            const auto weigh = [&](std::size_t p) {
                double c = a.cost[p] + std::fabs(d - a.delay[p]) +
                           level_weight * std::fabs(d - a.level[p]);
                if (short_queue > 0 && l > a.frontier_low + p)
                    c += static_cast<double>(l - a.frontier_low - p) * short_queue_weight * short_queue;
                if (c < cost || (c == cost && p < pred)) {
                    second = cost;
                    cost = c;
                    pred = p;
                } else if (c < second) {
                    second = c;
                }
            };
            // Predecessors [live_low, bounded) have a delay at or above this
            // one, [bounded, top] below it.
            const std::size_t top = static_cast<std::size_t>(
                std::min<std::uint64_t>(l - a.frontier_low, a.live_high - 1));
            const std::size_t bounded = std::min(nearer, top + 1);
            if (!by_keys) {
                // Outwards from the arrival's delay on both sides, each side
                // given up once its bound passes the second best.
                for (std::size_t p = bounded; p <= top; ++p) {
                    if (from_on[p] + d > second + slack) break;
                    if (a.cost[p] != infinite) weigh(p);
                }
                for (std::size_t p = bounded; p-- > a.live_low;) {
                    if (up_to[p] - (1 + level_weight) * d > second + slack) break;
                    if (a.cost[p] != infinite) weigh(p);
                }
            } else {
                for (std::size_t p = top + 1; p-- > bounded;)
                    if (a.cost[p] != infinite) weigh(p);
                // The places in the order of the predecessors below
                // `bounded`, taken lowest first: the others are never
                // looked at.
                for (std::uint64_t places = a.below[bounded]; places != 0; places &= places - 1) {
                    const std::size_t p = a.order[static_cast<std::size_t>(std::countr_zero(places))];
                    if (a.key[p] - (1 + level_weight) * d > second + slack) break;
                    weigh(p);
                }
            }
            margin = second - cost;
            if (second > floor && l >= a.dropped_from) {
                margin_bounded = true;
                margin = std::max(0.0, floor - cost);
            }
            if (std::isfinite(cost)) {
                seen = std::min(a.seen[pred] + 1, level_arrivals);
                const double diff = static_cast<double>(delay) - a.level[pred];
                level = a.level[pred] + (seen == level_arrivals ? diff * (1 / level_arrivals) : diff / seen);
            }
        }
        a.next_cost[i] = cost;
        a.next_delay[i] = static_cast<double>(delay);
        a.next_level[i] = level;
        a.next_seen[i] = seen;
        a.node_pred[s * band + i] = static_cast<std::uint8_t>(pred);
        // A margin known only as a lower bound is kept negative.
        a.node_margin[s * band + i] = margin_bounded ? -static_cast<float>(margin) : static_cast<float>(margin);
        if (cost < least) least_at = i;
        least = std::min(least, cost);
        to = i + 1;
    }
    if (!std::isfinite(least)) {
        a.failed = true;
        return;
    }
    // Costs only matter relative to each other; keep them small. The beam:
    // a state with more losses than the least's whose cost stands more
    // than `beam` above it is dropped, and the live range closes around
    // the rest.
    // least_at is the first state of least cost, so every state before it
    // stands strictly above it (a difference of two distinct doubles is
    // never zero): it is the best, the states up to it are all kept, and
    // the live range starts at `from`.
    double* const next_cost = a.next_cost.data();
    for (std::size_t i = from; i <= least_at; ++i) next_cost[i] -= least;
    std::size_t live_high = least_at + 1;
    std::size_t dropped = to;
    for (std::size_t i = least_at + 1; i < to; ++i) {
        const double c = next_cost[i] - least;
        if (c > beam) {
            next_cost[i] = infinite;
            if (c != infinite) dropped = std::min(dropped, i);
            continue;
        }
        next_cost[i] = c;
        live_high = i + 1;
    }
    const std::size_t live_low = from, best = least_at;
    a.best = best;
    a.cost.swap(a.next_cost);
    a.delay.swap(a.next_delay);
    a.level.swap(a.next_level);
    a.seen.swap(a.next_seen);
    a.frontier_low = low;
    a.frontier_count = count;
    a.live_low = live_low;
    a.live_high = live_high;
    a.dropped_from = dropped < count ? low + dropped : std::numeric_limits<std::uint64_t>::max();
    // The tilt (lean) moves each state by up to tilt * (count - 1) after
    // this: a dropped state then still costs this much at least.
    a.beam_floor = beam + std::min(0.0, a.tilt * static_cast<double>(count - 1));
    if (a.tilt < 0) order_frontier(a);
    a.node_low[s] = low;
    a.node_from[s] = static_cast<std::uint8_t>(from);
    a.node_to[s] = static_cast<std::uint8_t>(to);
    a.node_time[s] = at;
    a.processed = k;
    if (a.processed - a.committed >= align_window) {
        commit(a, a.committed + align_window / 2, least_at);
        a.best = best_state(a);
    }
}

void finish_if_done(Aligner& a) {
    if (a.all_committed || a.failed || a.processed < a.arrivals_total) return;
    const std::size_t best = best_state(a);
    double second = infinite;
    for (std::size_t i = a.live_low; i < a.live_high; ++i)
        if (i != best) second = std::min(second, a.cost[i]);
    const double floor = a.beam_floor;
    a.final_margin_bounded = second > floor && a.dropped_from != std::numeric_limits<std::uint64_t>::max();
    a.final_margin = ((a.final_margin_bounded ? std::max(floor, a.cost[best]) : second) - a.cost[best]) / a.ticks_per_ms;
    commit(a, a.processed, best);
    a.all_committed = true;
}

// The tilt of the arrival just processed, relative to the band's low end:
// the states of one arrival are only weighed against each other.
void lean(Aligner& a) {
    if (a.tilt == 0 || a.failed) return;
    for (std::size_t i = a.live_low; i < a.live_high; ++i) a.cost[i] += a.tilt * static_cast<double>(i);
}

void try_process(Aligner& a) {
    if (!a.pending || a.failed) return;
    std::uint64_t low = 0, high = 0;
    if (!band_for(a, low, high)) return;
    process(a, low, high);
    lean(a);
    if (!a.failed && a.tilt != 0) a.best = best_state(a);
    finish_if_done(a);
}

}  // namespace

void align_start(Aligner& a, std::uint64_t sends, std::uint64_t arrivals, double ticks_per_ms,
                 double spacing) {
    a.lead_price = 1.5 * spacing;
    a.sends_total = sends;
    a.arrivals_total = arrivals;
    a.loss = arrivals <= sends ? sends - arrivals : 0;
    a.ticks_per_ms = ticks_per_ms;
    a.failed = arrivals > sends;
    a.send_time.assign(align_sends_held, 0);
    a.sends = a.arrivals = 0;
    a.first_send_time = a.first_arrival_time = 0;
    a.pending.reset();
    a.band_arrival = 0;
    a.frontier_low = 0;
    a.frontier_count = 0;
    a.live_low = a.live_high = 0;
    a.beam = std::max(align_beam_ms * ticks_per_ms, align_beam_spacings * spacing);
    a.dropped_from = std::numeric_limits<std::uint64_t>::max();
    a.beam_floor = a.beam;
    for (auto* v : {&a.cost, &a.level, &a.seen, &a.next_cost, &a.next_level, &a.next_seen, &a.key})
        v->assign(band, 0);
    a.order.assign(band, 0);
    a.ordered = 0;
    a.below.assign(band + 1, 0);
    a.delay.assign(band + 1, 0);  // one past the band, for the end of the search in process
    a.next_delay.assign(band + 1, 0);
    a.full_delay = 0;
    a.full_slack = 0;
    a.node_low.assign(align_window, 0);
    a.node_from.assign(align_window, 0);
    a.node_to.assign(align_window, 0);
    a.node_time.assign(align_window, 0);
    a.node_pred.assign(align_window * band, 0);
    a.node_margin.assign(align_window * band, 0);
    for (auto* v : {&a.node_pcost, &a.node_pdelay, &a.node_plevel}) v->assign(align_window * band, 0);
    for (auto* v : {&a.node_plive_low, &a.node_plive_high, &a.node_later}) v->assign(align_window, 0);
    a.node_plow.assign(align_window, 0);
    a.node_dropped_from.assign(align_window, 0);
    a.node_floor.assign(align_window, 0);
    a.path.assign(align_window, 0);
    a.processed = a.committed = 0;
    a.committed_l = 0;
    a.final_margin = infinite;
    a.final_margin_bounded = false;
    a.out.clear();
    a.out.reserve(align_window);
    a.out_next = 0;
    a.next_emit = 1;
    a.all_committed = arrivals == 0;
}

void align_send(Aligner& a, std::int64_t time) {
    if (a.failed || a.sends >= a.sends_total) return;
    if (a.sends + 1 - a.next_emit >= align_sends_held) {
        a.failed = true;
        return;
    }
    ++a.sends;
    if (a.sends == 1) a.first_send_time = time;
    a.send_time[static_cast<std::size_t>((a.sends - 1) % align_sends_held)] = time;
    try_process(a);
}

void align_arrival(Aligner& a, std::int64_t time) {
    if (a.failed || a.pending || a.arrivals >= a.arrivals_total) return;
    ++a.arrivals;
    if (a.arrivals == 1) a.first_arrival_time = time;
    a.pending = time;
    try_process(a);
}

bool align_next_settled(Aligner& a, AlignedSend& out) {
    if (a.failed) return false;
    bool lost = false;
    if (a.out_next < a.out.size()) {
        const Aligner::Match& m = a.out[a.out_next];
        if (a.next_emit == m.send) {
            out = AlignedSend{};
            out.send = m.send;
            out.send_time = time_of(a, m.send) - a.first_send_time;
            out.arrived = true;
            out.arrival = m.arrival;
            out.arrival_time = m.arrival_time - a.first_arrival_time;
            out.margin = m.margin;
            out.margin_bounded = m.margin_bounded;
            ++a.out_next;
            ++a.next_emit;
            return true;
        }
        lost = true;  // sends before the next match
    } else {
        a.out.clear();
        a.out_next = 0;
        lost = a.all_committed && a.next_emit <= a.sends;
    }
    if (!lost) return false;
    out = AlignedSend{};
    out.send = a.next_emit;
    out.send_time = time_of(a, a.next_emit) - a.first_send_time;
    ++a.next_emit;
    return true;
}

void tally_start(LossTally& t, double ticks_per_ms) {
    t = LossTally{};
    t.ticks_per_ms = ticks_per_ms;
    t.least_margin = infinite;
}

namespace {

// A margin and whether it is only a lower bound.
struct Margin {
    double ms;
    bool bounded;
};

// The lesser of two margins: a bound equal to an exact margin says no more
// than it.
Margin least_of(Margin a, Margin b) {
    if (b.ms < a.ms) return b;
    return a.ms == b.ms ? Margin{a.ms, a.bounded && b.bounded} : a;
}

// A lower bound below sure_margin_ms counts as uncertain: it cannot tell.
void add_run(LossTally& t, std::uint64_t first, std::uint64_t last, Margin margin) {
    ++t.runs_total;
    if (t.runs.size() < run_limit) t.runs.emplace_back(first, last);
    if (margin.ms < sure_margin_ms) {
        ++t.uncertain_runs;
        t.uncertain_lost += last - first + 1;
    }
    const Margin least = least_of({t.least_margin, t.least_margin_bounded}, margin);
    t.least_margin = least.ms;
    t.least_margin_bounded = least.bounded;
}

}  // namespace

void tally_send(LossTally& t, const AlignedSend& s) {
    if (!s.arrived) {
        if (t.run_first == 0) t.run_first = s.send;
        ++t.trailing;
        return;
    }
    ++t.arrivals;
    const Margin margin{s.margin / t.ticks_per_ms, s.margin_bounded};
    // A run that ended at the previous arrival: the next arrival's margin
    // tells whether it could as well end one later.
    if (t.run_open) {
        add_run(t, t.open_first, t.open_last, least_of({t.open_margin, t.open_bounded}, margin));
        t.run_open = false;
    }
    if (t.run_first != 0) {
        t.lost += s.send - t.run_first;
        t.run_open = true;
        t.open_first = t.run_first;
        t.open_last = s.send - 1;
        t.open_margin = margin.ms;
        t.open_bounded = margin.bounded;
        t.run_first = 0;
    }
    t.trailing = 0;
}

void tally_end(LossTally& t, double final_margin, bool trailing_lost, bool final_margin_bounded) {
    const Margin final{final_margin, final_margin_bounded};
    if (t.run_open) add_run(t, t.open_first, t.open_last, least_of({t.open_margin, t.open_bounded}, final));
    t.run_open = false;
    if (trailing_lost && t.trailing > 0) {
        // Nothing but the end follows it: its place is as sure as the
        // choice of the last arrival's send.
        const std::uint64_t first = t.run_first;
        add_run(t, first, first + t.trailing - 1, final);
        t.lost += t.trailing;
    }
}

bool alignment_supported(const LossTally& t) {
    return t.uncertain_runs <= 1 || t.uncertain_runs * 50 <= t.arrivals;
}

std::vector<AlignedSend> align_all(const std::vector<std::int64_t>& send_times,
                                   const std::vector<std::int64_t>& arrival_times, double ticks_per_ms) {
    Aligner a;
    const double spacing = send_times.size() < 2 ? 0
                           : static_cast<double>(send_times.back() - send_times.front()) /
                                 static_cast<double>(send_times.size() - 1);
    align_start(a, send_times.size(), arrival_times.size(), ticks_per_ms, spacing);
    std::vector<AlignedSend> result;
    std::size_t next_send = 0, next_arrival = 0;
    AlignedSend s;
    for (;;) {
        if (align_wants_arrival(a)) align_arrival(a, arrival_times[next_arrival++]);
        else if (align_wants_send(a)) align_send(a, send_times[next_send++]);
        else break;
        while (align_next(a, s)) result.push_back(s);
    }
    while (align_next(a, s)) result.push_back(s);
    if (align_failed(a) || result.size() != send_times.size()) result.clear();
    return result;
}

}  // namespace pulse::report
