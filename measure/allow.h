// Which sources a server answers: addresses and prefixes given with
// --allow, and how many streams one source may start in a minute.
#ifndef MEASURE_ALLOW_H
#define MEASURE_ALLOW_H

#include <cstddef>
#include <cstdint>

namespace pulse {

// More than a handful of entries means a list that belongs in a firewall;
// the cap keeps the check a short loop with no allocation.
constexpr int allow_capacity = 64;

// The sources --allow admits: each entry a network and its mask, both as
// 32-bit numbers in host order (a single address has the full mask).
struct AllowList {
    int count = 0;
    std::uint32_t network[allow_capacity] = {};
    std::uint32_t mask[allow_capacity] = {};
};

// Reads "a.b.c.d" or "a.b.c.d/p" (p 0 to 32, decimal digits only) into
// `network` and `mask`. False for anything else, for a prefix whose
// address has bits set past the prefix (a likely typo whose meaning is
// unsure), and for 0.0.0.0 without a prefix.
bool parse_allow_entry(const char* text, std::uint32_t& network, std::uint32_t& mask);

// True when `address` (four octets in network order) falls in one of the
// list's entries. An empty list admits nothing.
bool allows(const AllowList& list, const unsigned char address[4]);

// ---------------------------------------------------------------------------
// The limit on starts: a source may start `per_minute` streams at once and
// then one more each 60/`per_minute` seconds (a token bucket that refills
// in a minute). Sources are kept in a fixed table; a source whose bucket
// has refilled gives its slot up, and when every slot is busy a new source
// is refused: refusing is the safe side for a traffic amplifier.

constexpr int start_limit_sources = 256;
constexpr std::uint32_t default_max_starts = 30;

struct StartSlot {
    std::uint32_t address = 0;
    bool used = false;
    // The moment (in ms scaled by per_minute) from which the bucket is full
    // again; each start moves it a minute further.
    std::uint64_t full_at = 0;
    bool refusal_said = false;  // the refusal has been said since the last start
};

struct StartLimiter {
    std::uint32_t per_minute = default_max_starts;
    StartSlot slots[start_limit_sources];
    bool full_said = false;  // a refusal for want of a slot has been said
};

enum class StartVerdict {
    start,         // the stream may start
    refuse_first,  // refused, and this is the first refusal since its last start
    refuse_again,  // refused again: nothing more to say
};

// Asks whether `address` (four octets in network order) may start a stream
// at `now_ms` (any monotonic millisecond count). A start is counted only
// when allowed.
StartVerdict ask_start(StartLimiter& limiter, const unsigned char address[4], std::uint64_t now_ms);

}  // namespace pulse

#endif
