// The clock skew from the lower envelope of the implied delays.
#include "skew.h"

#include <algorithm>
#include <cmath>

namespace pulse::report {

namespace {

// The points a stretch must hold before its lowest is weighed.
constexpr std::uint64_t least_per_low = 16;

}  // namespace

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
