// Addresses as records and traces hold them, both ways.
#include "ip_address.h"

#include <cstdio>

#include "../measure/ip_text.h"

namespace pulse::report {

namespace {

// Zone characters are checked against explicit ASCII ranges, so the accepted set does not shift
// with the locale the way the <cctype> tests can.
bool zone_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

// The text is parsed into a fresh address whose family is 4 by default, so out is left untouched
// when the text is refused.
bool read_ipv4(std::string_view text, IpAddress& out) {
    IpAddress address;
    if (!ip_text::parse_dotted(text, address.bytes.data())) return false;
    out = address;
    return true;
}

bool read_ipv6(std::string_view text, IpAddress& out) {
    IpAddress address;
    address.family = 6;
    // Only the first '%' splits the text; the zone after it must be 1 to zone_limit characters, so
    // "fe80::1%" is refused and any later '%' fails the character check.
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
    if (text.find(':') == std::string_view::npos || !ip_text::parse_ipv6(text, address.bytes.data())) return false;
    out = std::move(address);
    return true;
}

bool read_address_port(std::string_view text, IpAddress& out) {
    // Brackets hold IPv6 and nothing else; IPv4 goes without them.
    const bool bracketed = !text.empty() && text[0] == '[';
    std::string_view host;
    if (bracketed) {
        // Searching for "]:" rather than ']' makes a bracketed host without a port, such as
        // "[::1]", fail; for "[::1]:443" close is 4, the host is "::1" and "443" is left.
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
    // At most five digits keep the port below 100000, so the sum cannot overflow before the 65535
    // check; the port is only checked, never stored in out.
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
    // The programs' own form, written by the very same code.
    std::string out(text, ip_text::put_ipv6(text, b.data()));
    // The zone goes back after '%' as read_ipv6 takes it, so text written here reads back to an
    // equal address.
    if (!address.zone.empty()) out += "%" + address.zone;
    return out;
}

}  // namespace pulse::report
