// The clock skew from the lower envelope of the implied delays.
#include "skew.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pulse::report {

namespace {

// The points a stretch must hold before its lowest is weighed.
constexpr std::uint64_t least_per_low = 16;
// The points envelope_add_run takes at once (a reading's batch).
constexpr std::size_t run_chunk = 4096;
// Below this, a product of two whole numbers is whole in a double.
constexpr double whole_limit = 4503599627370496.0;  // 2^52

}  // namespace

void envelope_add_run(Envelope& e, const std::int64_t* t, const std::int64_t* d, std::size_t n) {
    for (; n > run_chunk; t += run_chunk, d += run_chunk, n -= run_chunk) envelope_add_run(e, t, d, run_chunk);
    if (n > 0 && e.count == 0) {
        envelope_add(e, t[0], d[0]);
        ++t;
        ++d;
        --n;
    }
    if (n < 3) {
        for (std::size_t i = 0; i < n; ++i) envelope_add(e, t[i], d[i]);
        return;
    }
    // Each point's height above the line from the run's first point to its
    // last, as a whole number (times the line's time span): a shear keeps
    // which points lie above which segments, and takes out a delay's
    // drift. Worked out modulo 2^64, and used only where the spans below
    // show it exact. In the same pass: the span of the delays, the sum of
    // the times and the lowest point.
    const std::uint64_t run = static_cast<std::uint64_t>(t[n - 1]) - static_cast<std::uint64_t>(t[0]);
    const std::uint64_t across = run > 0 ? run : 1;
    const std::uint64_t rise = run > 0 ? static_cast<std::uint64_t>(d[n - 1]) - static_cast<std::uint64_t>(d[0]) : 0;
    std::int64_t height[run_chunk];
    std::int64_t batch_low = d[0], batch_high = d[0], least_height = std::numeric_limits<std::int64_t>::max();
    std::size_t least_at = 0;
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
        batch_low = std::min(batch_low, d[j]);
        batch_high = std::max(batch_high, d[j]);
        sum += static_cast<std::uint64_t>(t[j]);
        const auto h = static_cast<std::int64_t>(across * (static_cast<std::uint64_t>(d[j]) - static_cast<std::uint64_t>(d[0])) -
                                                 rise * (static_cast<std::uint64_t>(t[j]) - static_cast<std::uint64_t>(t[0])));
        height[j] = h;
        least_at = h < least_height ? j : least_at;
        least_height = std::min(least_height, h);
    }
    e.d_low = std::min(e.d_low, batch_low);
    e.d_high = std::max(e.d_high, batch_high);
    // Every partial sum whole, as the points one by one would leave it.
    if (t[0] >= 0 && t[n - 1] < (std::int64_t(1) << 40) && e.sum_t >= 0 &&
        e.sum_t + static_cast<double>(sum) < 2 * whole_limit) {
        e.sum_t += static_cast<double>(sum);
    } else {
        for (std::size_t i = 0; i < n; ++i) e.sum_t += static_cast<double>(t[i]);
    }
    e.count += n;
    // Each stretch keeps its first point of least delay.
    for (std::size_t i = 0; i < n;) {
        if (e.lows.empty() || e.in_low == e.per_low) {
            if (e.lows.size() == Envelope::low_limit) merge_lows(e);
            e.lows.push_back({t[i], d[i]});
            e.in_low = 1;
            ++i;
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, e.per_low - e.in_low));
        // The least first, then where it first stands: no branch that a
        // wandering delay would keep mispredicting.
        std::int64_t least_d = batch_low;
        if (i > 0 || take < n) {
            least_d = d[i];
            for (std::size_t j = i + 1; j < i + take; ++j) least_d = std::min(least_d, d[j]);
        }
        std::size_t least = i;
        while (d[least] != least_d) ++least;
        if (d[least] < e.lows.back().d) e.lows.back() = {t[least], d[least]};
        e.in_low += take;
        i += take;
    }
    // The hull's tests (products of a span of times and one of delays) are
    // exact while those spans' product is whole in a double, and so are
    // the heights: then the hull is the points' own, whichever points it
    // was shown that lie on or above a segment between two others. Near
    // hull_limit, when it is thinned depends on every point it held on the
    // way.
    const double span_t = static_cast<double>(static_cast<std::uint64_t>(t[n - 1]) - static_cast<std::uint64_t>(e.t_first));
    const double span_d = static_cast<double>(static_cast<std::uint64_t>(e.d_high) - static_cast<std::uint64_t>(e.d_low));
    if (!(span_t * span_d < whole_limit) || e.hull.size() + n > Envelope::hull_limit) {
        for (std::size_t i = 0; i < n; ++i) hull_add(e, t[i], d[i]);
        return;
    }
    // A point no lower than some point before it and some after it is on
    // or above the segment between them. Before the lowest point, that
    // leaves the ones lower than all before them; after it, the ones lower
    // than all after them.
    std::int64_t earlier = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 0; j < least_at; ++j)
        if (height[j] < earlier) {
            hull_add(e, t[j], d[j]);
            earlier = height[j];
        }
    hull_add(e, t[least_at], d[least_at]);
    std::uint16_t after[run_chunk];
    static_assert(run_chunk <= 65536);
    std::size_t count = 0;
    std::int64_t later = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = n - 1; j > least_at; --j)
        if (height[j] < later) {
            after[count++] = static_cast<std::uint16_t>(j);
            later = height[j];
        }
    while (count > 0) {
        const std::size_t j = after[--count];
        hull_add(e, t[j], d[j]);
    }
}

void thin(Envelope& e) {
    std::vector<Envelope::Vertex>& h = e.hull;
    std::size_t kept = 1;
    for (std::size_t i = 2; i + 1 < h.size(); i += 2) h[kept++] = h[i];
    h[kept++] = h.back();
    h.resize(kept);
    e.thinned = true;
}

void merge_lows(Envelope& e) {
    std::vector<Envelope::Vertex>& lows = e.lows;
    for (std::size_t i = 0; i + 1 < lows.size(); i += 2)
        lows[i / 2] = lows[i + 1].d < lows[i].d ? lows[i + 1] : lows[i];
    lows.resize(lows.size() / 2);
    e.per_low *= 2;
}

ClockSkew fit_skew(const Envelope& e, std::uint32_t ticks_per_ms) {
    ClockSkew skew;
    const std::vector<Envelope::Vertex>& h = e.hull;
    if (h.size() < 2 || e.count < 3) return skew;
    skew.span_ticks = h.back().t - h.front().t;
    if (1e6 / static_cast<double>(skew.span_ticks) > skew_least_resolution_ppm) return skew;
    // The edge over the mean send time: the line under every point whose
    // summed distance to them is least.
    const double mean = e.sum_t / static_cast<double>(e.count);
    const auto after = std::upper_bound(h.begin(), h.end(), mean, [](double t, const Envelope::Vertex& v) {
        return t < static_cast<double>(v.t);
    });
    const std::size_t right = std::clamp<std::size_t>(static_cast<std::size_t>(after - h.begin()), 1, h.size() - 1);
    const Envelope::Vertex& a = h[right - 1];
    const Envelope::Vertex& b = h[right];
    const double slope = static_cast<double>(b.d - a.d) / static_cast<double>(b.t - a.t);
    // Within a stretch the line moves, so its lowest delay need not be
    // the one nearest the line: that much is allowed on top. A stretch of
    // a few datagrams may all have met a queue: it tells nothing.
    const double stretch = static_cast<double>(skew.span_ticks) / static_cast<double>(e.lows.size());
    for (const Envelope::Vertex& low : e.lows)
        if (e.per_low >= least_per_low)
            skew.bend_ticks = std::max(skew.bend_ticks, static_cast<double>(low.d - a.d) -
                                                            slope * static_cast<double>(low.t - a.t) -
                                                            std::fabs(slope) * stretch);
    if (skew.bend_ticks > skew_bend_limit_ms * ticks_per_ms + 1) {
        skew.state = ClockSkew::State::not_a_line;
        return skew;
    }
    skew.ppm = slope * 1e6;
    if (std::fabs(*skew.ppm) > skew_limit_ppm) {
        skew.state = ClockSkew::State::too_large;
        return skew;
    }
    skew.state = ClockSkew::State::taken_out;
    skew.slope = slope;
    return skew;
}

}  // namespace pulse::report
