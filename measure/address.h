// Addresses of either family as text: IPv6 literals read from a command
// line, and any address written for a log, a trace or a message.
#ifndef MEASURE_ADDRESS_H
#define MEASURE_ADDRESS_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace pulse {

// Reads an IPv6 literal ("2001:db8::2", "::", "::ffff:192.0.2.1") into its
// 16 bytes in network order. With `scope` non-null a zone may follow
// ("fe80::1%eth0" or "%2"); it must name an interface of this host, whose
// index is stored there (0 without a zone). No name is looked up and no
// white space is taken. False for anything else.
bool parse_address6(const char* text, unsigned char bytes[16], std::uint32_t* scope);

// Room for the longest text format_address writes: "[", 39 characters of
// address, "%", a zone name, "]:65535" and the NUL.
constexpr std::size_t address_text_size = 72;

struct AddressText {
    char text[address_text_size];
};

// `address` as text: IPv4 in dotted decimal ("a.b.c.d", with ":port"),
// IPv6 in its shortest form (lower case, the longest run of zero groups as
// "::"), with "%zone" when it has one and, with the port, in brackets
// ("[2001:db8::2]:5000").
AddressText address_text(const platform::Address& address, bool with_port);

// Writes the address (without port or zone) into `out`, which has room for
// address_text_size bytes; returns the end of the text (no NUL is added).
char* put_address(char* out, const platform::Address& address);

// True for 127.0.0.0/8 and ::1.
bool is_loopback(const platform::Address& address);

}  // namespace pulse

#endif
