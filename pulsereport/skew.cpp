// The clock skew from the lower envelope of the implied delays.
#include "skew.h"

#include <algorithm>
#include <cmath>

namespace pulse::report {

namespace {

// Positive when a, b, c turn left (b lies below the line from a to c).
// Long double: times and delays of a long trace in microseconds multiply
// beyond 64 bits, and a wrong call between two nearly collinear vertices
// changes the line by less than a tick.
long double turn(const Envelope::Vertex& a, const Envelope::Vertex& b, const Envelope::Vertex& c) {
    return static_cast<long double>(b.t - a.t) * static_cast<long double>(c.d - a.d) -
           static_cast<long double>(b.d - a.d) * static_cast<long double>(c.t - a.t);
}

// Every other inner vertex dropped: what is left is still convex.
void thin(Envelope& e) {
    std::vector<Envelope::Vertex>& h = e.hull;
    std::size_t kept = 1;
    for (std::size_t i = 2; i + 1 < h.size(); i += 2) h[kept++] = h[i];
    h[kept++] = h.back();
    h.resize(kept);
    e.thinned = true;
}

// The hull's height at `t` (within its span), between its vertices.
double hull_at(const std::vector<Envelope::Vertex>& h, std::int64_t t) {
    const auto after = std::upper_bound(h.begin(), h.end(), t,
                                        [](std::int64_t x, const Envelope::Vertex& v) { return x < v.t; });
    if (after == h.begin()) return static_cast<double>(h.front().d);
    if (after == h.end()) return static_cast<double>(h.back().d);
    const Envelope::Vertex& a = *(after - 1);
    const Envelope::Vertex& b = *after;
    return static_cast<double>(a.d) +
           static_cast<double>(b.d - a.d) * static_cast<double>(t - a.t) / static_cast<double>(b.t - a.t);
}

}  // namespace

void envelope_add(Envelope& e, std::int64_t t, std::int64_t d) {
    ++e.count;
    e.sum_t += static_cast<long double>(t);
    std::vector<Envelope::Vertex>& h = e.hull;
    const Envelope::Vertex p{t, d};
    // Of points sent at the same time only the lowest can be on the
    // envelope; keeping one also keeps every edge's time span above zero.
    if (!h.empty() && h.back().t == t) {
        if (h.back().d <= d) return;
        h.pop_back();
    }
    while (h.size() >= 2 && turn(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
    if (h.size() > Envelope::hull_limit) thin(e);
}

ClockSkew fit_skew(const Envelope& e, std::uint32_t ticks_per_ms) {
    ClockSkew skew;
    const std::vector<Envelope::Vertex>& h = e.hull;
    if (h.size() < 2 || e.count < 3) return skew;
    skew.span_ticks = h.back().t - h.front().t;
    if (1e6 / static_cast<double>(skew.span_ticks) > skew_least_resolution_ppm) return skew;
    // The edge over the mean send time: the line under every point whose
    // summed distance to them is least.
    const long double mean = e.sum_t / static_cast<long double>(e.count);
    const auto after = std::upper_bound(h.begin(), h.end(), mean, [](long double t, const Envelope::Vertex& v) {
        return t < static_cast<long double>(v.t);
    });
    const std::size_t right = std::clamp<std::size_t>(static_cast<std::size_t>(after - h.begin()), 1, h.size() - 1);
    const Envelope::Vertex& a = h[right - 1];
    const Envelope::Vertex& b = h[right];
    const double slope = static_cast<double>(b.d - a.d) / static_cast<double>(b.t - a.t);
    // The hull is convex, so it rises above the line most towards its
    // ends; the very ends are single datagrams (the first may have met a
    // queue), so it is weighed an eighth of the run in from each.
    const std::int64_t in = skew.span_ticks / 8;
    for (const std::int64_t at : {h.front().t + in, h.back().t - in})
        skew.bend_ticks = std::max(skew.bend_ticks, hull_at(h, at) - static_cast<double>(a.d) -
                                                        slope * static_cast<double>(at - a.t));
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
