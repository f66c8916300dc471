// Addresses as records and traces hold them, both ways.
#include "ip_address.h"

#include <cstdio>

namespace pulse::report {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool zone_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// One group of one to four hex digits.
bool read_group(std::string_view text, std::uint16_t& group) {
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

// The groups of an IPv6 literal without its zone. Each side of "::" is
// read on its own, so that a second "::" or a stray colon fails there.
bool read_groups(std::string_view text, std::array<unsigned char, 16>& bytes) {
    std::uint16_t groups[8] = {};
    const std::size_t gap = text.find("::");
    std::string_view head = gap == std::string_view::npos ? text : text.substr(0, gap);
    std::string_view tail = gap == std::string_view::npos ? std::string_view() : text.substr(gap + 2);
    std::uint16_t read[2][8];
    int counts[2] = {0, 0};
    std::string_view* parts[2] = {&head, &tail};
    for (int side = 0; side < 2; ++side) {
        std::string_view rest = *parts[side];
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            const bool last = colon == std::string_view::npos;
            if (piece.find('.') != std::string_view::npos) {
                // An IPv4 tail stands for the last two groups and ends the
                // literal.
                IpAddress v4;
                const bool at_end = last && (side == 1 || gap == std::string_view::npos);
                if (!at_end || counts[side] > 6 || !read_ipv4(piece, v4)) return false;
                read[side][counts[side]++] = static_cast<std::uint16_t>(v4.bytes[0] << 8 | v4.bytes[1]);
                read[side][counts[side]++] = static_cast<std::uint16_t>(v4.bytes[2] << 8 | v4.bytes[3]);
                break;
            }
            if (counts[side] == 8 || !read_group(piece, read[side][counts[side]])) return false;
            ++counts[side];
            if (last) break;
            rest.remove_prefix(colon + 1);
            if (rest.empty()) return false;  // a trailing single colon
        }
    }
    if (gap == std::string_view::npos) {
        if (counts[0] != 8) return false;
    } else if (counts[0] + counts[1] > 7 || tail.find("::") != std::string_view::npos) {
        // "::" stands for at least one group, and only once.
        return false;
    }
    for (int i = 0; i < counts[0]; ++i) groups[i] = read[0][i];
    for (int i = 0; i < counts[1]; ++i) groups[8 - counts[1] + i] = read[1][i];
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(2 * i)] = static_cast<unsigned char>(groups[i] >> 8);
        bytes[static_cast<std::size_t>(2 * i + 1)] = static_cast<unsigned char>(groups[i] & 0xff);
    }
    return true;
}

}  // namespace

bool read_ipv4(std::string_view text, IpAddress& out) {
    IpAddress address;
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
        address.bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return false;
    out = address;
    return true;
}

bool read_ipv6(std::string_view text, IpAddress& out) {
    IpAddress address;
    address.family = 6;
    const std::size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || zone.size() > zone_limit) return false;
        for (const char c : zone)
            if (!zone_character(c)) return false;
        address.zone = std::string(zone);
        text = text.substr(0, percent);
    }
    // A colon is what tells IPv6 from anything else; "1.2.3.4" alone is not one.
    if (text.find(':') == std::string_view::npos || !read_groups(text, address.bytes)) return false;
    out = std::move(address);
    return true;
}

bool read_address_port(std::string_view text, IpAddress& out) {
    // Brackets hold IPv6 and nothing else; IPv4 goes without them.
    const bool bracketed = !text.empty() && text[0] == '[';
    std::string_view host;
    if (bracketed) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        text.remove_prefix(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    if (text.empty() || text.size() > 5) return false;
    unsigned port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return false;
    return bracketed ? read_ipv6(host, out) : read_ipv4(host, out);
}

std::string ip_text(const IpAddress& address) {
    const std::array<unsigned char, 16>& b = address.bytes;
    char text[64];
    if (address.family != 6) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    std::uint16_t groups[8];
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups (the first of equals)
    // becomes "::", as the programs write it.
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
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(groups[i]));
        out += text;
        if (i < 7) out += ':';
    }
    if (!address.zone.empty()) out += "%" + address.zone;
    return out;
}

}  // namespace pulse::report
