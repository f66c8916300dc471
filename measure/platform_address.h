// The socket address of either family and its accessors, alike on every
// system: each platform_types.h brings its system's socket declarations
// (sockaddr_in, sockaddr_in6, AF_INET6, htons) and socket_length, then
// includes this file. Not to be included on its own.
#ifndef MEASURE_PLATFORM_ADDRESS_H
#define MEASURE_PLATFORM_ADDRESS_H

#include <cstdint>
#include <cstring>

namespace pulse::platform {

// A socket address of either family, in the very form the system's calls
// take, so a datagram's sender is written where it is kept and a send
// passes it on as it is. The core never reads its members; it goes through
// the functions below.
union Address {
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The family of `address`: 6 for IPv6, 4 otherwise (a zeroed address
// counts as IPv4, as it always has).
inline int address_family(const Address& address) {
    return address.v4.sin_family == AF_INET6 ? 6 : 4;
}

// The address's bytes in network order: 4 for IPv4, 16 for IPv6.
inline const unsigned char* address_bytes(const Address& address) {
    return address.v4.sin_family == AF_INET6
               ? reinterpret_cast<const unsigned char*>(&address.v6.sin6_addr)
               : reinterpret_cast<const unsigned char*>(&address.v4.sin_addr);
}

// The port in host order.
inline std::uint16_t address_port(const Address& address) {
    return ntohs(address.v4.sin_family == AF_INET6 ? address.v6.sin6_port : address.v4.sin_port);
}

inline void set_address_port(Address& address, std::uint16_t port) {
    if (address.v4.sin_family == AF_INET6)
        address.v6.sin6_port = htons(port);
    else
        address.v4.sin_port = htons(port);
}

// The zone (interface index) of a link-local IPv6 address; 0 for none.
inline std::uint32_t address_scope(const Address& address) {
    return address.v4.sin_family == AF_INET6 ? address.v6.sin6_scope_id : 0;
}

// The length the system's calls are given with `address`.
inline socket_length address_length(const Address& address) {
    return address.v4.sin_family == AF_INET6 ? sizeof address.v6 : sizeof address.v4;
}

// True when both are the same family, address, port (and zone).
inline bool same_address(const Address& a, const Address& b) {
    if (a.v4.sin_family != b.v4.sin_family) return false;
    if (a.v4.sin_family == AF_INET6)
        return a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_scope_id == b.v6.sin6_scope_id &&
               std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, 16) == 0;
    return a.v4.sin_port == b.v4.sin_port &&
           std::memcmp(&a.v4.sin_addr, &b.v4.sin_addr, 4) == 0;
}

// An address of `family` (4 or 6) from its bytes (4 or 16, network order),
// a port in host order and, for IPv6, a zone; every other byte is zero.
inline Address make_socket_address(int family, const unsigned char* bytes, std::uint16_t port,
                                   std::uint32_t scope = 0) {
    Address address;
    std::memset(&address, 0, sizeof address);
    if (family == 6) {
        address.v6.sin6_family = AF_INET6;
        address.v6.sin6_port = htons(port);
        std::memcpy(&address.v6.sin6_addr, bytes, 16);
        address.v6.sin6_scope_id = scope;
    } else {
        address.v4.sin_family = AF_INET;
        address.v4.sin_port = htons(port);
        std::memcpy(&address.v4.sin_addr, bytes, 4);
    }
    return address;
}

}  // namespace pulse::platform

#endif
