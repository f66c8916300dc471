// The text form of IPv6 addresses, both ways, with no system call: the
// programs write it into logs and traces, and pulsereport reads it back and
// writes it again, so both take it from here and one address has one
// spelling everywhere. Header-only, so that pulsereport, which does not
// link the core, shares the very same code.
#ifndef MEASURE_IP_TEXT_H
#define MEASURE_IP_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pulse::ip_text {

// Room for the longest IPv6 text put_ipv6 writes (eight groups of four hex
// digits and seven colons), without a NUL.
constexpr std::size_t ipv6_text_length = 39;

namespace detail {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One group of one to four hex digits.
inline bool read_group(std::string_view text, std::uint16_t& group) {
    if (text.empty() || text.size() > 4) return false;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    group = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace detail

// Four decimal numbers 0 to 255 of one to three ASCII digits, separated by
// dots, and nothing else: an IPv4 address as records hold it, and the IPv4
// tail of a literal such as "::ffff:192.0.2.1". False, with `octets` perhaps
// partly written, for anything else.
inline bool parse_dotted(std::string_view text, unsigned char octets[4]) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255) return false;
        octets[i] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

// Reads the groups of an IPv6 literal without its zone ("2001:db8::2", "::",
// "::ffff:192.0.2.1") into 16 bytes in network order. Each side of "::" is
// read on its own, so that a second "::" or a stray colon fails there; an
// IPv4 tail must end the literal. False, with `bytes` untouched, for
// anything else, white space included.
inline bool parse_ipv6(std::string_view text, unsigned char bytes[16]) {
    const std::size_t gap = text.find("::");
    const std::string_view sides[2] = {gap == std::string_view::npos ? text : text.substr(0, gap),
                                       gap == std::string_view::npos ? std::string_view() : text.substr(gap + 2)};
    std::uint16_t read[2][8];
    int counts[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        std::string_view rest = sides[side];
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            const bool last = colon == std::string_view::npos;
            if (piece.find('.') != std::string_view::npos) {
                // An IPv4 tail stands for the last two groups and ends the
                // literal.
                unsigned char v4[4];
                const bool at_end = last && (side == 1 || gap == std::string_view::npos);
                if (!at_end || counts[side] > 6 || !parse_dotted(piece, v4)) return false;
                read[side][counts[side]++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
                read[side][counts[side]++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
                break;
            }
            if (counts[side] == 8 || !detail::read_group(piece, read[side][counts[side]])) return false;
            ++counts[side];
            if (last) break;
            rest.remove_prefix(colon + 1);
            if (rest.empty()) return false;  // a trailing single colon
        }
    }
    if (gap == std::string_view::npos) {
        if (counts[0] != 8) return false;
    } else if (counts[0] + counts[1] > 7 || sides[1].find("::") != std::string_view::npos) {
        // "::" stands for at least one group, and only once.
        return false;
    }
    std::uint16_t groups[8] = {};
    for (int i = 0; i < counts[0]; ++i) groups[i] = read[0][i];
    for (int i = 0; i < counts[1]; ++i) groups[8 - counts[1] + i] = read[1][i];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
    }
    return true;
}

// Writes the 16 bytes as IPv6 text in lower case, the longest run of two or
// more zero groups (the first of equals) as "::", into `out`, which has
// room for ipv6_text_length bytes; returns the end of the text (no NUL is
// added).
inline char* put_ipv6(char* out, const unsigned char bytes[16]) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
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
    static const char digits[] = "0123456789abcdef";
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            if (i == 0) *p++ = ':';
            i += best_length - 1;
            continue;
        }
        // The group's hex digits without leading zeros.
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                *p++ = digits[digit];
                started = true;
            }
        }
        if (i < 7) *p++ = ':';
    }
    return p;
}

}  // namespace pulse::ip_text

#endif
