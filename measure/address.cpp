// Addresses as text, both ways.
#include "address.h"

#include <cstdio>
#include <cstring>

#include "command_line.h"

namespace pulse {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the groups of an IPv6 literal between `p` and `end` (no zone).
bool parse_groups(const char* p, const char* end, unsigned char bytes[16]) {
    std::uint16_t head[8], tail[8];
    int heads = 0, tails = 0;
    bool gap = false;
    if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    } else if (p < end && *p == ':') {
        return false;
    }
    while (p < end) {
        const char* q = p;
        while (q < end && *q != ':') ++q;
        std::uint16_t groups[2];
        int count = 0;
        if (std::memchr(p, '.', static_cast<std::size_t>(q - p)) != nullptr) {
            // An IPv4 tail stands for the last two groups.
            char dotted[16];
            if (q != end || q - p >= static_cast<long>(sizeof dotted)) return false;
            std::memcpy(dotted, p, static_cast<std::size_t>(q - p));
            dotted[q - p] = '\0';
            unsigned char octets[4];
            if (dotted[0] < '0' || dotted[0] > '9' || !parse_address(dotted, octets)) return false;
            groups[0] = static_cast<std::uint16_t>(octets[0] << 8 | octets[1]);
            groups[1] = static_cast<std::uint16_t>(octets[2] << 8 | octets[3]);
            count = 2;
        } else {
            if (q == p || q - p > 4) return false;
            unsigned value = 0;
            for (const char* c = p; c < q; ++c) {
                const int digit = hex_value(*c);
                if (digit < 0) return false;
                value = value << 4 | static_cast<unsigned>(digit);
            }
            groups[0] = static_cast<std::uint16_t>(value);
            count = 1;
        }
        for (int i = 0; i < count; ++i) {
            if (heads + tails == 8) return false;
            if (gap)
                tail[tails++] = groups[i];
            else
                head[heads++] = groups[i];
        }
        if (q == end) break;
        p = q + 1;
        if (p < end && *p == ':') {
            if (gap) return false;
            gap = true;
            ++p;
        } else if (p == end) {
            return false;  // a single trailing colon
        }
    }
    // "::" stands for at least one group.
    if (gap ? heads + tails > 7 : heads != 8) return false;
    std::uint16_t all[8] = {};
    for (int i = 0; i < heads; ++i) all[i] = head[i];
    for (int i = 0; i < tails; ++i) all[8 - tails + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(all[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(all[i] & 0xff);
    }
    return true;
}

}  // namespace

bool parse_address6(const char* text, unsigned char bytes[16], std::uint32_t* scope) {
    const char* end = text + std::strlen(text);
    const char* percent = std::strchr(text, '%');
    std::uint32_t zone = 0;
    if (percent != nullptr) {
        if (scope == nullptr || percent[1] == '\0') return false;
        zone = platform::zone_index(percent + 1);
        if (zone == 0) return false;
        end = percent;
    }
    unsigned char parsed[16];
    if (!parse_groups(text, end, parsed)) return false;
    std::memcpy(bytes, parsed, 16);
    if (scope != nullptr) *scope = zone;
    return true;
}

char* put_address(char* out, const platform::Address& address) {
    const unsigned char* b = platform::address_bytes(address);
    if (platform::address_family(address) == 4) {
        const int n = std::snprintf(out, address_text_size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return out + (n > 0 ? n : 0);
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups (the first of equals)
    // becomes "::".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            if (i == 0) *p++ = ':';
            i += best_length - 1;
            continue;
        }
        p += std::snprintf(p, 6, "%x", static_cast<unsigned>(groups[i]));
        if (i < 7) *p++ = ':';
    }
    return p;
}

AddressText address_text(const platform::Address& address, bool with_port) {
    AddressText result{};
    char* p = result.text;
    const bool v6 = platform::address_family(address) == 6;
    if (v6 && with_port) *p++ = '[';
    p = put_address(p, address);
    const std::uint32_t scope = platform::address_scope(address);
    char* const last = result.text + sizeof result.text;
    if (scope != 0) {
        char zone[32];
        platform::zone_name(scope, zone, sizeof zone);
        p += std::snprintf(p, static_cast<std::size_t>(last - p), "%%%s", zone);
    }
    if (with_port)
        std::snprintf(p, static_cast<std::size_t>(last - p), "%s:%u", v6 ? "]" : "",
                      static_cast<unsigned>(platform::address_port(address)));
    else
        *p = '\0';
    return result;
}

bool is_loopback(const platform::Address& address) {
    const unsigned char* b = platform::address_bytes(address);
    if (platform::address_family(address) == 4) return b[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, one, 16) == 0;
}

}  // namespace pulse
