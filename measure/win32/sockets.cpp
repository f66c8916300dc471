// The platform layer on Windows: Windows Sockets calls that POSIX spells
// otherwise (the rest are in platform_shared.cpp).
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstring>

namespace pulse::platform {

namespace {

// How long a receive with nothing queued waits before it looks at the stop
// request again. A datagram ends the wait at once, so this only bounds how
// late an interrupt is noticed.
constexpr long stop_poll_us = 50 * 1000;

// Waits until `s` is ready for reading (or writing) or the poll interval
// has passed, whichever comes first.
void wait_socket(socket_handle s, bool for_writing) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval interval{0, stop_poll_us};
    select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, nullptr, &interval);
}

}  // namespace

bool net_start() {
    // 2.2 is asked for IPv6 (sockaddr_in6, getaddrinfo); the IPv4 calls are
    // the very ones Windows Sockets 1.1 made, which wsock32.dll only passes
    // on to ws2_32.dll.
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_stop() { WSACleanup(); }

const char* ipv6_unavailable() { return nullptr; }

bool host_address6(unsigned char bytes[16], std::uint32_t& scope) {
    char name[256];
    if (!host_name(name)) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    begin_unstoppable_call();
    const int result = getaddrinfo(name, nullptr, &hints, &found);
    end_unstoppable_call();
    char reason[320];
    if (result != 0 || found == nullptr) {
        if (result != 0) WSASetLastError(result);
        // "No address" is the answer for a name that has IPv4 ones only.
        const bool none = result == WSAHOST_NOT_FOUND || result == WSANO_DATA || found == nullptr;
        std::snprintf(reason, sizeof reason, "getaddrinfo %s: %s", name,
                      none ? "no IPv6 address for this host's name" : last_error_text());
        note_lookup_error(reason);
        if (found != nullptr) freeaddrinfo(found);
        return false;
    }
    const sockaddr_in6* first = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(bytes, &first->sin6_addr, 16);
    scope = first->sin6_scope_id;
    freeaddrinfo(found);
    return true;
}

// Windows writes a zone as the interface's index ("fe80::1%12", as ipconfig
// shows it), whatever zone_index was given.
void zone_name(std::uint32_t index, char* out, std::size_t size) {
    std::snprintf(out, size, "%u", static_cast<unsigned>(index));
}

socket_handle udp_socket(int family) {
    const SOCKET s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return no_socket;
    if (family == 6) {
        // The default on Windows, said anyway: IPv4 peers never reach an
        // IPv6 run as mapped addresses.
        DWORD on = 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                       sizeof on) != 0) {
            const int error = WSAGetLastError();
            closesocket(s);
            WSASetLastError(error);
            return no_socket;
        }
    }
    // Non-blocking, so that a receive with nothing queued comes back and a
    // stop request is seen; the waiting itself happens in select.
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}

long send_to(socket_handle s, const void* data, std::size_t length, const Address& destination,
             socket_length destination_length) {
    // WSAECONNRESET and WSAENETRESET (an ICMP report that an earlier
    // datagram found no port or ran out of hops) are failures like any
    // other: a peer that is gone is news the run must act on.
    for (;;) {
        const int sent = sendto(s, static_cast<const char*>(data), static_cast<int>(length), 0,
                                reinterpret_cast<const sockaddr*>(&destination), destination_length);
        if (sent != SOCKET_ERROR) return sent;
        const int error = WSAGetLastError();
        // A full send queue drains within moments; a stop requested
        // meanwhile is seen by the caller once this datagram is out.
        if (error == WSAEWOULDBLOCK) {
            wait_socket(s, true);
            continue;
        }
        return -1;
    }
}

long receive_from(socket_handle s, void* buffer, std::size_t capacity,
                  Address& sender, int wait_limit_ms) {
    // The clock is read only once the queue is empty, so a busy receiver
    // pays nothing for the limit.
    bool waiting = false;
    DWORD began = 0;
    for (;;) {
        if (stop_signal.load() != 0) return receive_interrupted;
        int length = sizeof sender;
        // A datagram longer than the buffer fails with WSAEMSGSIZE rather
        // than being cut short, which is the receive failure wanted here.
        const int got = recvfrom(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
        if (got != SOCKET_ERROR) return got;
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            if (wait_limit_ms >= 0) {
                if (!waiting) {
                    waiting = true;
                    began = timeGetTime();
                } else if (timeGetTime() - began >= static_cast<DWORD>(wait_limit_ms)) {
                    return receive_timed_out;
                }
            }
            wait_socket(s, false);
            continue;
        }
        if (error == WSAEMSGSIZE) return receive_too_long;
        if (error == WSAEINTR) continue;
        return receive_failed;
    }
}

// No arrival stamps are asked of Windows Sockets: a trace times arrivals in
// user space, and its header says so.
bool stamp_arrivals(socket_handle) { return false; }

long receive_stamped(socket_handle s, void* buffer, std::size_t capacity, Address& sender,
                     std::int64_t& arrival_ns, int wait_limit_ms) {
    arrival_ns = -1;
    return receive_from(s, buffer, capacity, sender, wait_limit_ms);
}

void close_socket(socket_handle s) { closesocket(s); }

// The adapters' own broadcast addresses would need the IP helper library;
// only the limited broadcast address is refused on Windows.
bool is_directed_broadcast(const unsigned char*) { return false; }

const char* host_lookup_reason() { return last_error_text(); }

}  // namespace pulse::platform
