// Stage 4, figures: order statistics over whole numbers and doubles, and
// each side's rates and spacing.
#include "figures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace pulse::report {

namespace {

struct Range {
    double low = 0, high = 0;
    bool halves = true;  // every value a multiple of 0.5
};

template <typename T>
Range value_range(const std::vector<T>& values) {
    Range range;
    if (values.empty()) return range;
    if constexpr (std::is_integral_v<T>) {
        T low = values[0], high = values[0];
        for (const T v : values) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
        range.low = static_cast<double>(low);
        range.high = static_cast<double>(high);
    } else {
        range.low = range.high = values[0];
        for (const double v : values) {
            range.low = std::min(range.low, v);
            range.high = std::max(range.high, v);
            range.halves = range.halves && v * 2 == std::floor(v * 2);
        }
    }
    return range;
}

// Percentiles interpolated between the two nearest ranks. Delays are whole
// milliseconds, and so are D and PDV (or halves of them against a median of
// an even count): counting the values is linear and much faster than
// selecting among a million of them. Anything else is selected from a copy.
template <typename T>
void ranked_values(const std::vector<T>& values, const Range& range, std::initializer_list<double> ps,
                   double* out) {
    const std::size_t n = values.size();
    if (n == 0) {
        for (std::size_t i = 0; i < ps.size(); ++i) out[i] = 0;
        return;
    }
    const double span = (range.high - range.low) * 2;
    const bool counted = range.halves && span < (1 << 20);
    std::vector<std::uint64_t> counts;
    std::vector<double> copy;
    if (counted) {
        counts.assign(static_cast<std::size_t>(span) + 1, 0);
        if constexpr (std::is_integral_v<T>) {
            const T low = static_cast<T>(range.low);
            for (const T v : values) ++counts[2 * static_cast<std::size_t>(v - low)];
        } else {
            for (const double v : values) ++counts[static_cast<std::size_t>((v - range.low) * 2)];
        }
    } else {
        copy.assign(values.begin(), values.end());
    }
    // The k-th smallest value, counting from 0.
    const auto kth = [&](std::size_t k) {
        if (!counted) {
            std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
            return copy[k];
        }
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > k) return range.low + static_cast<double>(i) / 2;
        }
        return range.high;
    };
    std::size_t i = 0;
    for (const double p : ps) {
        const double rank = p / 100.0 * static_cast<double>(n - 1);
        const std::size_t below_rank = static_cast<std::size_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below_rank);
        const double below = kth(below_rank);
        out[i++] = fraction == 0 || below_rank + 1 >= n
                       ? below
                       : below + fraction * (kth(below_rank + 1) - below);
    }
}

template <typename T>
Summary summarize_values(const std::vector<T>& values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    const Range range = value_range(values);
    s.min = range.low;
    s.max = range.high;
    double sum = 0;
    if constexpr (std::is_integral_v<T>) {
        std::uint64_t whole = 0;  // exact, and cheaper than adding doubles
        for (const T v : values) whole += v;
        sum = static_cast<double>(whole);
    } else {
        for (const double v : values) sum += v;
    }
    s.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const T v : values) {
        const double deviation = static_cast<double>(v) - s.mean;
        squares += deviation * deviation;
    }
    s.stddev = std::sqrt(squares / static_cast<double>(values.size()));
    double ranked[3];
    ranked_values(values, range, {50, 95, 99}, ranked);
    s.median = ranked[0];
    s.p95 = ranked[1];
    s.p99 = ranked[2];
    return s;
}

// Why a span of `ticks` gives no rate: the clock's one tick is more than
// 10 % of it.
std::string too_short(const char* what, std::uint64_t ticks, std::uint32_t ticks_per_ms) {
    return std::string(what) + " " + std::to_string(ticks) + (ticks_per_ms == 1 ? " ms" : " us") +
           ": too short to time to within 10 % with a clock of whole " +
           (ticks_per_ms == 1 ? "milliseconds" : "microseconds");
}

}  // namespace

namespace {

std::int64_t bucket_of(std::int64_t value, unsigned shift) { return value >> shift; }

// Counts `n` of `value` in the coarse buckets, widening them or moving
// them over when it lies outside. They are moved so that the values seen
// take at most half of them, centred: each move then makes room for a
// quarter of them on either side, and the moves cost little in all.
void coarse_place(Histogram& h, std::int64_t value, std::uint64_t n) {
    const std::int64_t size = static_cast<std::int64_t>(h.buckets.size());
    std::int64_t at = bucket_of(value, h.shift) - h.first;
    if (at < 0 || at >= size) {
        unsigned shift = h.shift;
        while (bucket_of(h.high, shift) - bucket_of(h.low, shift) + 1 > size / 2) ++shift;
        const std::int64_t span = bucket_of(h.high, shift) - bucket_of(h.low, shift) + 1;
        const std::int64_t first = bucket_of(h.low, shift) - (size - span) / 2;
        std::vector<std::uint64_t> moved(h.buckets.size(), 0);
        for (std::int64_t i = 0; i < size; ++i) {
            const std::uint64_t c = h.buckets[static_cast<std::size_t>(i)];
            if (c != 0) moved[static_cast<std::size_t>(((h.first + i) >> (shift - h.shift)) - first)] += c;
        }
        h.buckets.swap(moved);
        h.shift = shift;
        h.first = first;
        at = bucket_of(value, h.shift) - h.first;
    }
    h.buckets[static_cast<std::size_t>(at)] += n;
}

void coarse_add(Histogram& h, std::int64_t value, std::uint64_t n) {
    h.low = std::min(h.low, value);
    h.high = std::max(h.high, value);
    if (h.moments) {
        const long double off = static_cast<long double>(value - h.pivot), count = static_cast<long double>(n);
        h.sum += off * count;
        h.squares += off * off * count;
    }
    if (value == 0) h.zeros += n;
    coarse_place(h, value, n);
}

// Gives back the memory of the values kept, and keeps no more.
void drop_kept(KeptValues& k) {
    if (k.budget != nullptr) k.budget->bytes += k.chunks.size() * KeptValues::chunk_bytes;
    std::vector<std::vector<std::uint8_t>>().swap(k.chunks);
    k.nibbles = k.counted = k.room = 0;
    k.budget = nullptr;
}

constexpr unsigned escape_nibble = 8;

// False when the budget has no room for another chunk.
bool put_nibble(KeptValues& k, unsigned nibble) {
    const std::uint64_t byte = k.nibbles >> 1;
    const std::size_t chunk = static_cast<std::size_t>(byte / KeptValues::chunk_bytes);
    if (chunk == k.chunks.size()) {
        if (k.budget->bytes < KeptValues::chunk_bytes) return false;
        k.budget->bytes -= KeptValues::chunk_bytes;
        k.chunks.emplace_back(KeptValues::chunk_bytes, std::uint8_t(0));
        k.room += 2 * KeptValues::chunk_bytes;
    }
    k.chunks[chunk][byte % KeptValues::chunk_bytes] |= static_cast<std::uint8_t>(nibble << ((k.nibbles & 1) * 4));
    ++k.nibbles;
    return true;
}

// Keeps `value` as its step from the value kept before. The step is worked
// out modulo 2^64, so that any two values have one. False, with nothing of
// it kept, when the budget ran out.
bool keep_value(KeptValues& k, std::int64_t value) {
    const std::uint64_t step = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(k.last);
    if (step + 7 < 15) {
        // Most values: a nibble in the chunk being filled.
        const std::uint64_t byte = k.nibbles >> 1;
        if (k.nibbles < k.room)
            k.chunks.back()[byte % KeptValues::chunk_bytes] |=
                static_cast<std::uint8_t>((step & 15) << ((k.nibbles++ & 1) * 4));
        else if (!put_nibble(k, static_cast<unsigned>(step & 15)))
            return false;
        k.last = value;
        return true;
    }
    const std::uint64_t began = k.nibbles;
    // Zigzag, so that small steps down take as few nibbles as steps up.
    std::uint64_t z = (step << 1) ^ (std::uint64_t(0) - (step >> 63));
    bool ok = put_nibble(k, escape_nibble);
    for (; ok && z >= 8; z >>= 3) ok = put_nibble(k, 8 | static_cast<unsigned>(z & 7));
    if (ok && put_nibble(k, static_cast<unsigned>(z))) {
        k.last = value;
        return true;
    }
    k.nibbles = began;  // its first nibbles lie beyond the end: never read
    return false;
}

// Calls `each(value)` for every value kept from nibble `from` on (where a
// value begins, the one before it `before`), in the order kept.
template <typename F>
void for_each_kept(const KeptValues& k, std::uint64_t from, std::int64_t before, F each) {
    std::uint64_t value = static_cast<std::uint64_t>(before), z = 0;
    unsigned shift = 0;
    bool escaped = false;
    const auto small = [](unsigned n) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(n ^ 8) - 8); };
    for (std::uint64_t at = from; at < k.nibbles;) {
        const std::uint64_t chunk = (at >> 1) / KeptValues::chunk_bytes;
        const std::uint8_t* bytes = k.chunks[static_cast<std::size_t>(chunk)].data();
        const std::uint64_t base = chunk * 2 * KeptValues::chunk_bytes;
        const std::uint64_t end = std::min(k.nibbles, base + 2 * KeptValues::chunk_bytes);
        while (at < end) {
            // Most of the stream: sixteen small steps in eight bytes with
            // no escape among them (a nibble of 8 is one of 0 after the
            // xor, which the borrow test finds), taken without a test each.
            if constexpr (std::endian::native == std::endian::little) {
                if (!escaped && (at & 1) == 0 && end - at >= 16) {
                    std::uint64_t word;
                    std::memcpy(&word, bytes + ((at - base) >> 1), sizeof word);
                    const std::uint64_t x = word ^ 0x8888888888888888u;
                    if (((x - 0x1111111111111111u) & ~x & 0x8888888888888888u) == 0) {
                        for (unsigned i = 0; i < 16; ++i) {
                            value += small(static_cast<unsigned>(word >> (4 * i)) & 15u);
                            each(static_cast<std::int64_t>(value));
                        }
                        at += 16;
                        continue;
                    }
                }
            }
            const std::uint8_t byte = bytes[(at - base) >> 1];
            // Most bytes: two small steps.
            if (!escaped && (at & 1) == 0 && at + 2 <= end && (byte & 15) != escape_nibble &&
                (byte >> 4) != escape_nibble) {
                value += small(byte & 15u);
                each(static_cast<std::int64_t>(value));
                value += small(byte >> 4);
                each(static_cast<std::int64_t>(value));
                at += 2;
                continue;
            }
            const unsigned n = (byte >> ((at & 1) * 4)) & 15;
            ++at;
            if (escaped) {
                z |= static_cast<std::uint64_t>(n & 7) << shift;
                shift += 3;
                if ((n & 8) != 0) continue;
                escaped = false;
                value += (z >> 1) ^ (std::uint64_t(0) - (z & 1));
            } else if (n == escape_nibble) {
                escaped = true;
                z = 0;
                shift = 0;
                continue;
            } else {
                value += small(n);
            }
            each(static_cast<std::int64_t>(value));
        }
    }
}

// What was counted exactly before a histogram went coarse, kept in
// ascending order (the steps then mostly 0 or 1), unless the budget could
// not hold even one nibble for each. They are counted already.
void keep_counted(KeptValues& k, const std::vector<std::pair<std::int64_t, std::uint64_t>>& values,
                  std::uint64_t count) {
    bool ok = count / 2 < k.budget->bytes;
    for (auto it = values.begin(); ok && it != values.end(); ++it)
        for (std::uint64_t i = 0; ok && i < it->second; ++i) ok = keep_value(k, it->first);
    if (!ok) {
        k.lost = true;
        drop_kept(k);
        return;
    }
    k.counted = k.nibbles;
    k.counted_last = k.last;
}

// From exact counting to coarse: everything counted so far goes into the
// buckets, and the array and the map are given back.
void go_coarse(Histogram& h) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> values;
    bool any = false;
    for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
        if (!any) h.low = h.high = h.pivot = v;
        any = true;
        values.emplace_back(v, n);
    });
    h.coarse = true;
    h.shift = 0;
    h.first = h.low - static_cast<std::int64_t>(Histogram::coarse_size / 2);
    h.buckets.assign(Histogram::coarse_size, 0);
    h.sum = h.squares = 0;
    h.zeros = 0;
    std::vector<std::uint64_t>().swap(h.dense);
    h.sparse.clear();
    h.base = 0;
    for (const auto& [v, n] : values) coarse_add(h, v, n);
    if (h.kept.budget != nullptr) keep_counted(h.kept, values, h.count);
}

void refine_add(Histogram& h, std::int64_t value) {
    for (Histogram::Target& t : h.targets) {
        if (value < t.low) continue;
        const std::uint64_t at = static_cast<std::uint64_t>(bucket_of(value, t.shift) - bucket_of(t.low, t.shift));
        if (at < t.fine.size()) ++t.fine[at];
    }
}

}  // namespace

void add_far_slowly(Histogram& h, std::int64_t value) {
    if (h.refining) {
        refine_add(h, value);
        return;
    }
    if (h.coarse) {
        ++h.count;
        if (h.kept.budget != nullptr) {
            if (keep_value(h.kept, value)) return;  // counted when the reading is over
            count_kept(h);
            h.kept.lost = true;
            drop_kept(h.kept);
        }
        coarse_add(h, value, 1);
        return;
    }
    ++h.count;
    if (h.dense.empty()) {
        h.base = value - 32;
        h.dense.assign(64, 0);
        ++h.dense[32];
        return;
    }
    const std::int64_t low = h.base, high = h.base + static_cast<std::int64_t>(h.dense.size());
    const std::int64_t new_low = std::min(low, value), new_high = std::max(high, value + 1);
    const std::uint64_t span = static_cast<std::uint64_t>(new_high - new_low);
    if (span > Histogram::dense_limit) {
        if (h.sparse.size() >= Histogram::sparse_limit && h.sparse.find(value) == h.sparse.end()) {
            go_coarse(h);
            --h.count;
            add_far_slowly(h, value);
            return;
        }
        ++h.sparse[value];
        return;
    }
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(Histogram::dense_limit, std::max<std::uint64_t>(span, 2 * h.dense.size())));
    const std::int64_t new_base = value < low ? high - static_cast<std::int64_t>(size) : low;
    std::vector<std::uint64_t> grown(size, 0);
    std::copy(h.dense.begin(), h.dense.end(), grown.begin() + (low - new_base));
    h.dense.swap(grown);
    h.base = new_base;
    // Far values counted before may now lie inside.
    for (auto it = h.sparse.begin(); it != h.sparse.end();) {
        const std::uint64_t at = static_cast<std::uint64_t>(it->first - h.base);
        if (at < h.dense.size()) {
            h.dense[at] += it->second;
            it = h.sparse.erase(it);
        } else {
            ++it;
        }
    }
    ++h.dense[static_cast<std::size_t>(value - h.base)];
}

std::uint64_t zeros(const Histogram& h) {
    if (h.coarse) return h.zeros;
    std::uint64_t n = 0;
    for_each_count(h, [&](std::int64_t value, std::uint64_t c) { n += value == 0 ? c : 0; });
    return n;
}

namespace {

// The 0-based ranks whose values the percentiles of `h` take.
std::vector<std::uint64_t> wanted_ranks(const Histogram& h) {
    std::vector<std::uint64_t> ranks;
    for (const double p : {50.0, 95.0, 99.0}) {
        const double rank = p / 100.0 * static_cast<double>(h.count - 1);
        const std::uint64_t below = static_cast<std::uint64_t>(std::floor(rank));
        ranks.push_back(below);
        if (below + 1 < h.count) ranks.push_back(below + 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

const std::int64_t* resolved_value(const Histogram& h, std::uint64_t rank) {
    for (const auto& [r, v] : h.resolved)
        if (r == rank) return &v;
    return nullptr;
}

// Where `rank` lies among `counts` (bucket i holding the values v with
// v >> shift == first + i), `below` values lying below them all: it is
// resolved when the bucket is one value wide, else it becomes a target
// of the next reading.
void locate(Histogram& h, std::vector<Histogram::Target>& next, std::uint64_t rank,
            const std::vector<std::uint64_t>& counts, std::int64_t first, unsigned shift, std::uint64_t below) {
    std::uint64_t seen = below;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (seen + counts[i] <= rank) {
            seen += counts[i];
            continue;
        }
        const std::int64_t low = (first + static_cast<std::int64_t>(i)) * (std::int64_t(1) << shift);
        if (shift == 0) {
            h.resolved.emplace_back(rank, low);
            return;
        }
        for (Histogram::Target& t : next)
            if (t.low == low && t.below == seen) {
                t.ranks.push_back(rank);
                return;
            }
        Histogram::Target t;
        t.low = low;
        t.below = seen;
        // Each reading narrows the bucket by as many fine counts as a
        // coarse histogram has buckets.
        unsigned fine_bits = 0;
        while ((std::size_t(1) << (fine_bits + 1)) <= Histogram::coarse_size && fine_bits < shift) ++fine_bits;
        t.shift = shift - fine_bits;
        t.fine.assign(std::size_t(1) << fine_bits, 0);
        t.ranks.push_back(rank);
        next.push_back(std::move(t));
        return;
    }
}

}  // namespace

bool refine_start(Histogram& h) {
    count_kept(h);
    if (!h.coarse || h.count == 0) return false;
    std::vector<Histogram::Target> next;
    if (!h.refining) {
        for (const std::uint64_t rank : wanted_ranks(h))
            if (resolved_value(h, rank) == nullptr) locate(h, next, rank, h.buckets, h.first, h.shift, 0);
    } else {
        for (const Histogram::Target& t : h.targets)
            for (const std::uint64_t rank : t.ranks)
                locate(h, next, rank, t.fine, t.low >> t.shift, t.shift, t.below);
    }
    h.targets = std::move(next);
    h.refining = !h.targets.empty();
    return h.refining;
}

void keep_values(Histogram& h, KeepBudget& budget) {
    drop_kept(h.kept);
    // Values counted coarsely before cannot be told again.
    h.kept.lost = h.coarse;
    h.kept.last = h.kept.counted_last = 0;
    if (!h.coarse) h.kept.budget = &budget;
}

void count_kept(Histogram& h) {
    KeptValues& k = h.kept;
    if (k.budget == nullptr || k.counted == k.nibbles) return;
    const auto place = [&](std::int64_t value) {
        h.low = std::min(h.low, value);
        h.high = std::max(h.high, value);
        if (value == 0) ++h.zeros;
        const std::uint64_t at = static_cast<std::uint64_t>(bucket_of(value, h.shift) - h.first);
        if (at < h.buckets.size()) ++h.buckets[static_cast<std::size_t>(at)];
        else coarse_place(h, value, 1);
    };
    // The moments in registers, in the order the values came: the sums
    // are what counting each as it came gives.
    long double sum = h.sum, squares = h.squares;
    if (h.moments) {
        for_each_kept(k, k.counted, k.counted_last, [&](std::int64_t value) {
            const long double off = static_cast<long double>(value - h.pivot);
            sum += off;
            squares += off * off;
            place(value);
        });
    } else {
        for_each_kept(k, k.counted, k.counted_last, place);
    }
    h.sum = sum;
    h.squares = squares;
    k.counted = k.nibbles;
    k.counted_last = k.last;
}

bool settle_from_memory(Histogram& h) {
    const bool kept = h.coarse && h.kept.budget != nullptr;
    count_kept(h);
    while (kept && refine_start(h)) {
        // Most values lie outside every target's range: one test against
        // the range around them all rejects many, a test per target (a few
        // buckets between the median and the 99th percentile) the rest.
        constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // low, span
        std::uint64_t lowest = all, width = 0;
        for (const Histogram::Target& t : h.targets) {
            const std::uint64_t size = t.fine.size();
            ranges.emplace_back(static_cast<std::uint64_t>(t.low),
                                t.shift >= 64 || (size << t.shift) >> t.shift != size ? all : (size << t.shift) - 1);
            lowest = std::min<std::uint64_t>(lowest, static_cast<std::uint64_t>(t.low) ^ (std::uint64_t(1) << 63));
        }
        // In the signed order of the values (their top bit flipped).
        for (const auto& [low, span] : ranges) {
            const std::uint64_t from = (low ^ (std::uint64_t(1) << 63)) - lowest;
            width = std::max(width, from + span < from ? all : from + span);
        }
        for_each_kept(h.kept, 0, 0, [&](std::int64_t value) {
            if ((static_cast<std::uint64_t>(value) ^ (std::uint64_t(1) << 63)) - lowest > width) return;
            for (const auto& [low, span] : ranges)
                if (static_cast<std::uint64_t>(value) - low <= span) {
                    refine_add(h, value);
                    return;
                }
        });
    }
    drop_kept(h.kept);
    return !h.coarse || kept;
}

namespace {

// The value at `rank` of a coarse histogram: exact when a reading again
// found it or its bucket is one value wide, else the middle of its bucket
// (within the values seen), off by at most half the bucket's width,
// which goes into `bound`.
double coarse_rank(const Histogram& h, std::uint64_t rank, double& bound) {
    if (const std::int64_t* v = resolved_value(h, rank)) return static_cast<double>(*v);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        seen += h.buckets[i];
        if (seen <= rank) continue;
        const double width = std::ldexp(1.0, static_cast<int>(h.shift));
        const double low = std::max(static_cast<double>(h.low),
                                    static_cast<double>(h.first + static_cast<std::int64_t>(i)) * width);
        const double high = std::min(static_cast<double>(h.high), low + width - 1);
        bound = std::max(bound, (high - low) / 2);
        return (low + high) / 2;
    }
    return static_cast<double>(h.high);
}

Summary summarize_coarse(const Histogram& h, double unit) {
    Summary s;
    s.count = h.count;
    const long double n = static_cast<long double>(h.count);
    const long double mean = h.sum / n;
    s.min = static_cast<double>(h.low) * unit;
    s.max = static_cast<double>(h.high) * unit;
    s.mean = static_cast<double>(static_cast<long double>(h.pivot) + mean) * unit;
    s.stddev = static_cast<double>(std::sqrt(std::max<long double>(0, h.squares / n - mean * mean))) * unit;
    if (!h.moments) s.mean = s.stddev = std::numeric_limits<double>::quiet_NaN();
    double bound = 0;
    const double ps[] = {50, 95, 99};
    double* outs[] = {&s.median, &s.p95, &s.p99};
    for (int i = 0; i < 3; ++i) {
        const double rank = ps[i] / 100.0 * static_cast<double>(h.count - 1);
        const std::uint64_t below = static_cast<std::uint64_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below);
        const double low = coarse_rank(h, below, bound);
        const double high = below + 1 < h.count ? coarse_rank(h, below + 1, bound) : low;
        *outs[i] = (fraction == 0 ? low : low + fraction * (high - low)) * unit;
    }
    s.bound = bound * unit;
    return s;
}

}  // namespace

Summary summarize(const Histogram& h, double unit) {
    Summary s;
    s.count = h.count;
    if (h.count == 0) return s;
    if (h.coarse) return summarize_coarse(h, unit);
    bool first = true;
    long double sum = 0;
    for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
        if (first) s.min = static_cast<double>(v);
        first = false;
        s.max = static_cast<double>(v);
        sum += static_cast<long double>(v) * static_cast<long double>(n);
    });
    const long double mean = sum / static_cast<long double>(h.count);
    long double squares = 0;
    for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
        const long double deviation = static_cast<long double>(v) - mean;
        squares += deviation * deviation * static_cast<long double>(n);
    });
    s.mean = static_cast<double>(mean);
    s.stddev = static_cast<double>(std::sqrt(squares / static_cast<long double>(h.count)));
    // Ranks as the interpolated percentiles need them, found in one walk.
    const double ps[] = {50, 95, 99};
    double* outs[] = {&s.median, &s.p95, &s.p99};
    for (int i = 0; i < 3; ++i) {
        const double rank = ps[i] / 100.0 * static_cast<double>(h.count - 1);
        const std::uint64_t below = static_cast<std::uint64_t>(std::floor(rank));
        const double fraction = rank - static_cast<double>(below);
        double low = 0, high = 0;
        std::uint64_t seen = 0;
        bool have_low = false, have_high = false;
        for_each_count(h, [&](std::int64_t v, std::uint64_t n) {
            if (have_high) return;
            seen += n;
            if (!have_low && seen > below) {
                low = static_cast<double>(v);
                have_low = true;
            }
            if (have_low && seen > below + 1) {
                high = static_cast<double>(v);
                have_high = true;
            }
        });
        if (!have_high) high = s.max;
        *outs[i] = fraction == 0 ? low : low + fraction * (high - low);
    }
    s.min *= unit;
    s.max *= unit;
    s.mean *= unit;
    s.stddev *= unit;
    s.median *= unit;
    s.p95 *= unit;
    s.p99 *= unit;
    return s;
}

void percentiles(std::vector<double>& values, std::initializer_list<double> ps, double* out) {
    ranked_values(values, value_range(values), ps, out);
}

double percentile(std::vector<double>& values, double p) {
    double result = 0;
    percentiles(values, {p}, &result);
    return result;
}

Summary summarize(std::vector<double>& values) { return summarize_values(values); }

SideFigures side_figures(const LogRecord& record, const Histogram& counts, std::uint32_t ticks_per_ms,
                         int address_family) {
    SideFigures side;
    side.spacing = summarize(counts);
    if (side.spacing.count > 0 && side.spacing.median < 1) {
        side.spacing_reason = std::to_string(zeros(counts)) + " of " + std::to_string(side.spacing.count) + " delays read 0 " +
                              (ticks_per_ms == 1 ? "ms" : "us") +
                              ": the datagrams came faster than the clock ticks, so the spacing cannot be told";
        side.spacing_source = RateSource::none;
    }
    if (!record.complete()) return side;
    const std::uint64_t datagrams = record.datagrams.value_or(0), bytes = record.bytes.value_or(0);
    const std::uint64_t elapsed = record.elapsed_ticks.value_or(0);
    if (datagrams > 0) side.payload_size = static_cast<double>(bytes) / static_cast<double>(datagrams);
    const double ticks_per_s = 1000.0 * ticks_per_ms;
    if (elapsed >= least_rate_ticks) {
        const double seconds = static_cast<double>(elapsed) / ticks_per_s;
        const double headers =
            static_cast<double>(ip_udp_header_bytes(address_family)) * static_cast<double>(datagrams);
        side.rate = Rate{RateSource::record, static_cast<double>(datagrams) / seconds,
                         static_cast<double>(bytes) * 8.0 / seconds,
                         (static_cast<double>(bytes) + headers) * 8.0 / seconds};
    } else {
        side.rate_reason = too_short("elapsed", elapsed, ticks_per_ms);
    }
    // The sender's first delay runs from its start mark, not from a send.
    const bool sender = is_sender(record.kind);
    const std::uint64_t intervals = sender ? (record.delay_count > 0 ? record.delay_count - 1 : 0) : record.delay_count;
    const std::uint64_t span = sender && record.delay_count > 0 ? record.delay_sum - record.first_delay : record.delay_sum;
    if (intervals == 0 || !side.payload_size) {
        side.stream_rate_reason = "fewer than two datagrams";
    } else if (span < least_rate_ticks) {
        side.stream_rate_reason = too_short("from the first datagram to the last", span, ticks_per_ms);
    } else {
        const double seconds = static_cast<double>(span) / ticks_per_s;
        side.stream_rate = StreamRate{RateSource::record, static_cast<double>(intervals) / seconds,
                                      static_cast<double>(intervals) * *side.payload_size * 8.0 / seconds};
    }
    return side;
}

}  // namespace pulse::report
