// Types of the platform layer on Windows (Windows Sockets 1.1).
#ifndef MEASURE_PLATFORM_TYPES_H
#define MEASURE_PLATFORM_TYPES_H

// Only the socket declarations are wanted; the rest of <windows.h> would
// bring macros such as min and max into every file of the core.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock.h>

#include <cstdint>
#include <cstring>

namespace pulse::platform {

// A socket is an unsigned handle; the all-ones value stands for no socket.
using socket_handle = SOCKET;
constexpr socket_handle no_socket = ~socket_handle{0};

// A socket address as the system's calls take it. Windows Sockets 1.1 knows
// IPv4 alone, so this build holds IPv4 addresses only and -6 is refused
// (ipv6_unavailable); the functions match the POSIX layer's.
union Address {
    sockaddr_in v4;
};

inline int address_family(const Address&) { return 4; }

inline const unsigned char* address_bytes(const Address& address) {
    return reinterpret_cast<const unsigned char*>(&address.v4.sin_addr);
}

inline std::uint16_t address_port(const Address& address) { return ntohs(address.v4.sin_port); }

inline void set_address_port(Address& address, std::uint16_t port) {
    address.v4.sin_port = htons(port);
}

inline std::uint32_t address_scope(const Address&) { return 0; }

inline int address_length(const Address& address) { return sizeof address.v4; }

inline bool same_address(const Address& a, const Address& b) {
    return a.v4.sin_port == b.v4.sin_port && std::memcmp(&a.v4.sin_addr, &b.v4.sin_addr, 4) == 0;
}

inline Address make_socket_address(int, const unsigned char* bytes, std::uint16_t port,
                                   std::uint32_t = 0) {
    Address address;
    std::memset(&address, 0, sizeof address);
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(port);
    std::memcpy(&address.v4.sin_addr, bytes, 4);
    return address;
}

}  // namespace pulse::platform

#endif
