// --allow entries and the limit on starts per source.
#include "allow.h"

#include <cstring>

#include "address.h"
#include "command_line.h"

namespace pulse {

namespace {

std::uint32_t to_number(const unsigned char octets[4]) {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
           (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

constexpr std::uint64_t minute_ms = 60000;

// Reads the prefix length after the slash: digits only, without a leading
// zero ("/+8", "/ 8" and "/008" are not what anyone means to write), at
// most `longest`.
bool parse_prefix(const char* p, unsigned longest, unsigned& prefix) {
    const std::size_t digits = std::strlen(p);
    if (digits == 0 || digits > 3 || (digits > 1 && p[0] == '0')) return false;
    prefix = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        prefix = prefix * 10 + static_cast<unsigned>(*p - '0');
    }
    return prefix <= longest;
}

// Copies the address part of an entry (before `slash`, or all of it) into
// `address`; false when it cannot be one.
template <std::size_t size>
bool address_part(const char* text, const char* slash, char (&address)[size]) {
    const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
    if (length >= size) return false;
    std::memcpy(address, text, length);
    address[length] = '\0';
    return true;
}

// True when `address` starts with the first `prefix` bits of `network`.
bool in_prefix(const unsigned char* address, const unsigned char* network, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (std::memcmp(address, network, whole) != 0) return false;
    const unsigned rest = prefix % 8;
    if (rest == 0) return true;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (address[whole] & mask) == network[whole];
}

}  // namespace

bool parse_allow_entry(const char* text, std::uint32_t& network, std::uint32_t& mask) {
    const char* slash = std::strchr(text, '/');
    char address[32];
    if (!address_part(text, slash, address)) return false;
    unsigned char octets[4];
    if (!parse_address(address, octets)) return false;
    const std::uint32_t value = to_number(octets);
    unsigned prefix = 32;
    if (slash != nullptr) {
        if (!parse_prefix(slash + 1, 32, prefix)) return false;
    } else if (value == 0) {
        return false;
    }
    mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if ((value & ~mask) != 0) return false;
    network = value;
    return true;
}

bool parse_allow_entry6(const char* text, unsigned char network[16], unsigned char& prefix) {
    const char* slash = std::strchr(text, '/');
    char address[48];
    if (!address_part(text, slash, address)) return false;
    unsigned char bytes[16];
    if (!parse_address6(address, bytes, nullptr)) return false;
    static const unsigned char zero[16] = {};
    unsigned length = 128;
    if (slash != nullptr) {
        if (!parse_prefix(slash + 1, 128, length)) return false;
    } else if (std::memcmp(bytes, zero, 16) == 0) {
        return false;
    }
    // No bit may be set past the prefix.
    unsigned char masked[16] = {};
    std::memcpy(masked, bytes, length / 8);
    if (length % 8 != 0) masked[length / 8] = bytes[length / 8] & ((0xffu << (8 - length % 8)) & 0xffu);
    if (std::memcmp(masked, bytes, 16) != 0) return false;
    std::memcpy(network, bytes, 16);
    prefix = static_cast<unsigned char>(length);
    return true;
}

bool allows(const AllowList& list, const unsigned char* address, int family) {
    if ((family == 6) != list.ipv6) return false;
    if (family == 6) {
        for (int i = 0; i < list.count; ++i)
            if (in_prefix(address, list.network6[i], list.prefix6[i])) return true;
        return false;
    }
    const std::uint32_t value = to_number(address);
    for (int i = 0; i < list.count; ++i)
        if ((value & list.mask[i]) == list.network[i]) return true;
    return false;
}

StartVerdict ask_start(StartLimiter& limiter, const unsigned char* address, std::size_t length,
                       std::uint64_t now_ms) {
    // Time is counted in ms times per_minute, so a start costs exactly a
    // minute and the bucket holds per_minute of them, with no rounding.
    const std::uint64_t n = limiter.per_minute;
    const std::uint64_t now = now_ms * n;
    const std::uint64_t cost = minute_ms;
    const std::uint64_t depth = minute_ms * n;
    StartSlot* slot = nullptr;
    StartSlot* free_slot = nullptr;
    for (StartSlot& s : limiter.slots) {
        if (s.used && s.length == length && std::memcmp(s.address, address, length) == 0) {
            slot = &s;
            break;
        }
        if (free_slot == nullptr && (!s.used || s.full_at <= now)) free_slot = &s;
    }
    if (slot == nullptr) {
        if (free_slot == nullptr) {
            if (limiter.full_said) return StartVerdict::refuse_again;
            limiter.full_said = true;
            return StartVerdict::refuse_first;
        }
        slot = free_slot;
        *slot = StartSlot{};
        slot->used = true;
        std::memcpy(slot->address, address, length);
        slot->length = static_cast<unsigned char>(length);
    }
    const std::uint64_t base = slot->full_at > now ? slot->full_at : now;
    // Allowed while the bucket still has room for one more start.
    if (base + cost - now > depth) {
        if (slot->refusal_said) return StartVerdict::refuse_again;
        slot->refusal_said = true;
        return StartVerdict::refuse_first;
    }
    slot->full_at = base + cost;
    slot->refusal_said = false;
    limiter.full_said = false;
    return StartVerdict::start;
}

}  // namespace pulse
