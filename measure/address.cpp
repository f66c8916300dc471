// Addresses as text, both ways.
#include "address.h"

#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "ip_text.h"

namespace pulse {

// The zone starts at the first '%'. It is refused when `scope` is null, when the zone is empty, or
// when platform::zone_index gives 0 for it. The literal before the '%' is read on its own.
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
    // The literal is parsed into a local buffer first, so `bytes` and `*scope` stay untouched when
    // it fails to parse.
    unsigned char parsed[16];
    if (!ip_text::parse_ipv6(std::string_view(text, static_cast<std::size_t>(end - text)), parsed)) return false;
    std::memcpy(bytes, parsed, 16);
    if (scope != nullptr) *scope = zone;
    return true;
}

char* put_address(char* out, const platform::Address& address) {
    const unsigned char* b = platform::address_bytes(address);
    if (platform::address_family(address) == 4) {
        // The n > 0 guard keeps a negative snprintf result from moving the returned end back
        // before `out`.
        const int n = std::snprintf(out, address_text_size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return out + (n > 0 ? n : 0);
    }
    return ip_text::put_ipv6(out, b);
}

AddressText address_text(const platform::Address& address, bool with_port) {
    AddressText result{};
    char* p = result.text;
    const bool v6 = platform::address_family(address) == 6;
    if (v6 && with_port) *p++ = '[';
    p = put_address(p, address);
    const std::uint32_t scope = platform::address_scope(address);
    // `last` is the end of the whole text buffer, so each snprintf after it is bounded by the room
    // left behind `p`.
    char* const last = result.text + sizeof result.text;
    if (scope != 0) {
        char zone[32];
        platform::zone_name(scope, zone, sizeof zone);
        p += std::snprintf(p, static_cast<std::size_t>(last - p), "%%%s", zone);
    }
    // With the port, the closing bracket for IPv6 and ":port" come after the zone, as in
    // "[fe80::1%eth0]:5000". Without the port, the text is ended here, because put_address writes
    // no NUL.
    if (with_port)
        std::snprintf(p, static_cast<std::size_t>(last - p), "%s:%u", v6 ? "]" : "",
                      static_cast<unsigned>(platform::address_port(address)));
    else
        *p = '\0';
    return result;
}

bool is_loopback(const platform::Address& address) {
    const unsigned char* b = platform::address_bytes(address);
    // IPv4 loopback is judged by the first octet alone, so any 127.x.x.x counts. IPv6 counts only
    // ::1, compared over all 16 bytes.
    if (platform::address_family(address) == 4) return b[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, one, 16) == 0;
}

}  // namespace pulse
