// --allow entries and the limit on starts per source.
#include "allow.h"

#include <cstring>

#include "command_line.h"

namespace pulse {

namespace {

std::uint32_t to_number(const unsigned char octets[4]) {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
           (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

constexpr std::uint64_t minute_ms = 60000;

}  // namespace

bool parse_allow_entry(const char* text, std::uint32_t& network, std::uint32_t& mask) {
    const char* slash = std::strchr(text, '/');
    char address[32];
    const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
    // An address part of 32 characters or more is refused before the copy, so the copy and its NUL
    // always fit.
    if (length >= sizeof address) return false;
    std::memcpy(address, text, length);
    address[length] = '\0';
    unsigned char octets[4];
    if (!parse_address(address, octets)) return false;
    const std::uint32_t value = to_number(octets);
    unsigned prefix = 32;
    if (slash != nullptr) {
        // Digits only, one or two of them: "/+8", "/ 8" and "/008" are not
        // what anyone means to write.
        const char* p = slash + 1;
        const std::size_t digits = std::strlen(p);
        if (digits == 0 || digits > 2) return false;
        prefix = 0;
        for (; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return false;
            prefix = prefix * 10 + static_cast<unsigned>(*p - '0');
        }
        // A two-digit prefix starting with '0' has a leading zero ("/08") and is refused. "/0"
        // alone is accepted.
        if (prefix > 32 || (digits == 2 && slash[1] == '0')) return false;
    } else if (value == 0) {
        return false;
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For example,
    // /24 gives 0xFFFFFF00.
    mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if ((value & ~mask) != 0) return false;
    network = value;
    return true;
}

bool allows(const AllowList& list, const unsigned char address[4]) {
    const std::uint32_t value = to_number(address);
    // An entry with mask 0 (a /0) matches every address.
    for (int i = 0; i < list.count; ++i)
        if ((value & list.mask[i]) == list.network[i]) return true;
    return false;
}

StartVerdict ask_start(StartLimiter& limiter, const unsigned char address[4], std::uint64_t now_ms) {
    // Time is counted in ms times per_minute, so a start costs exactly a
    // minute and the bucket holds per_minute of them, with no rounding.
    const std::uint64_t n = limiter.per_minute;
    const std::uint64_t now = now_ms * n;
    const std::uint64_t cost = minute_ms;
    const std::uint64_t depth = minute_ms * n;
    const std::uint32_t source = to_number(address);
    StartSlot* slot = nullptr;
    StartSlot* free_slot = nullptr;
    // One pass finds the source's own slot, stopping there. Along the way it notes the first slot
    // that is unused or whose bucket has refilled (full_at <= now), which a new source may take.
    for (StartSlot& s : limiter.slots) {
        if (s.used && s.address == source) {
            slot = &s;
            break;
        }
        if (free_slot == nullptr && (!s.used || s.full_at <= now)) free_slot = &s;
    }
    if (slot == nullptr) {
        if (free_slot == nullptr) {
            // When the table is full, only the first refusal after the last successful start says
            // refuse_first.
            if (limiter.full_said) return StartVerdict::refuse_again;
            limiter.full_said = true;
            return StartVerdict::refuse_first;
        }
        slot = free_slot;
        *slot = StartSlot{};
        slot->used = true;
        slot->address = source;
    }
    // With per_minute 30, cost is 60000 and depth is 1800000. Thirty starts at one instant push
    // full_at to now + 1800000, so a thirty-first start gives 1860000 > depth and is refused.
    // After 2000 ms, now has grown by 60000, and one more start fits.
    const std::uint64_t base = slot->full_at > now ? slot->full_at : now;
    // Allowed while the bucket still has room for one more start.
    if (base + cost - now > depth) {
        if (slot->refusal_said) return StartVerdict::refuse_again;
        slot->refusal_said = true;
        return StartVerdict::refuse_first;
    }
    // Clearing both refusal flags lets the next refusal, for this source or for want of a slot, be
    // reported once again.
    slot->full_at = base + cost;
    slot->refusal_said = false;
    limiter.full_said = false;
    return StartVerdict::start;
}

}  // namespace pulse
