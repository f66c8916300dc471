// Stage 1, parse (addresses): the addresses that records and traces hold,
// IPv4 in dotted decimal or IPv6 in its text form, read whole and written
// back in one form, so that two spellings of one address compare equal.
#ifndef PULSEREPORT_IP_ADDRESS_H
#define PULSEREPORT_IP_ADDRESS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pulse::report {

// An address of either family. IPv4 takes the first four bytes; an IPv6
// link-local address may carry the zone (interface) it was bound on.
struct IpAddress {
    int family = 4;  // 4 or 6
    std::array<unsigned char, 16> bytes{};
    std::string zone;  // IPv6 only; empty without one

    bool operator==(const IpAddress&) const = default;
};

// The longest zone taken: an interface name or index as the programs write
// it (a Linux name has at most 15 bytes, a Windows index 10 digits).
constexpr std::size_t zone_limit = 31;

// Four decimal numbers 0 to 255 of at most three digits, separated by dots.
bool read_ipv4(std::string_view text, IpAddress& out);
// An IPv6 literal ("2001:db8::2", "::ffff:192.0.2.1"), optionally with
// "%zone" (letters, digits, '.', '_', '-'; up to zone_limit of them).
// Nothing else, not even white space, is taken.
bool read_ipv6(std::string_view text, IpAddress& out);

// An address with its port as a trace writes it: "a.b.c.d:port" or
// "[ipv6]:port", the port 0 to 65535.
bool read_address_port(std::string_view text, IpAddress& out);

// The text form: dotted decimal, or IPv6 in lower case with the longest
// run of two or more zero groups as "::" (the programs' own form), then
// "%zone" when there is one.
std::string ip_text(const IpAddress& address);

// The bytes of IP and UDP header that carry each datagram: 20 + 8 for
// IPv4, 40 + 8 for IPv6 (no extension headers).
constexpr std::uint64_t ip_udp_header_bytes(int family) { return family == 6 ? 48 : 28; }

}  // namespace pulse::report

#endif
