// The platform layer on POSIX systems: the socket calls that Windows
// spells otherwise (the rest are in platform_shared.cpp). Linux's finer
// calls are used where the build found them (PULSE_HAVE_*, see
// cmake/platform.cmake), portable ones elsewhere.
#include "platform.h"
#include "platform_system.h"
#include "platform_stop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pulse::platform {

bool net_start() { return true; }

void net_stop() {}

socket_handle udp_socket(int family) {
    int s;
    do {
        s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return no_socket;
    if (family == 6) {
        int on = 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            const int error = errno;
            close(s);
            errno = error;
            return no_socket;
        }
    }
    return s;
}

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
        // "No address" is the answer for a name that has IPv4 ones only.
        const bool none = result == EAI_NONAME || result == EAI_NODATA || result == EAI_ADDRFAMILY ||
                          found == nullptr;
        std::snprintf(reason, sizeof reason, "getaddrinfo %s: %s", name,
                      none ? "no IPv6 address for this host's name" : gai_strerror(result));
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

void zone_name(std::uint32_t index, char* out, std::size_t size) {
    char name[IF_NAMESIZE];
    if (if_indextoname(index, name) != nullptr)
        std::snprintf(out, size, "%s", name);
    else
        std::snprintf(out, size, "%u", static_cast<unsigned>(index));
}

namespace {

// The sends after one that a signal cut short, which is rare: apart from
// the send itself, so that a send that goes through at once saves and
// restores no more than it needs.
[[gnu::noinline, gnu::cold]] long send_again(socket_handle s, const void* data, std::size_t length,
                                            const Address& destination) {
    ssize_t sent;
    do {
        sent = sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                      address_length(destination));
    } while (sent < 0 && errno == EINTR && stop_signal == 0);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

}  // namespace

long send_to(socket_handle s, const void* data, std::size_t length, const Address& destination,
             socket_length destination_length) {
    const ssize_t sent = sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                                destination_length);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR && stop_signal == 0) return send_again(s, data, length, destination);
    return -1;
}

namespace {

// The header of a recvmsg that takes one datagram into `part` and its
// sender's address into `sender`.
msghdr receive_header(iovec& part, Address& sender) {
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return message;
}

// The receive loop around one non-blocking try (`try_once`, which returns
// what recvfrom or recvmsg returns and sets its argument when the datagram
// was longer than the buffer: it is cut to it and must not be counted as if
// whole). The first try does not block, so a busy receiver costs one call a
// datagram; only an empty queue goes through the interruptible wait.
template <typename Try>
long receive_loop(socket_handle s, int wait_limit_ms, Try try_once) {
    bool waited = false;
    for (;;) {
        if (stop_signal != 0) return receive_interrupted;
        bool cut = false;
        const ssize_t got = try_once(cut);
        if (got >= 0) {
            if (cut) {
                errno = EMSGSIZE;
                return receive_too_long;
            }
            return static_cast<long>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_limit_ms >= 0) {
                if (waited) return receive_timed_out;
                waited = true;
                const timespec limit{wait_limit_ms / 1000, (wait_limit_ms % 1000) * 1000000L};
                if (!wait_unless_stopped(s, &limit)) return receive_interrupted;
                continue;
            }
            if (!wait_unless_stopped(s, nullptr)) return receive_interrupted;
            continue;
        }
        if (errno == EINTR) continue;
        return receive_failed;
    }
}

}  // namespace

long receive_from(socket_handle s, void* buffer, std::size_t capacity,
                  Address& sender, int wait_limit_ms) {
    return receive_loop(s, wait_limit_ms, [&](bool& cut) {
#if PULSE_HAVE_RECEIVE_FULL_LENGTH
        // With MSG_TRUNC Linux reports the datagram's whole length.
        socklen_t length = sizeof sender;
        const ssize_t got = recvfrom(s, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        cut = got >= 0 && static_cast<std::size_t>(got) > capacity;
#else
        // Elsewhere only the flags that recvmsg hands back tell of the cut.
        iovec part{buffer, capacity};
        msghdr message = receive_header(part, sender);
        const ssize_t got = recvmsg(s, &message, MSG_DONTWAIT);
        cut = got >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
#endif
        return got;
    });
}

bool stamp_arrivals(socket_handle s) {
#ifdef SO_TIMESTAMPNS
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
    (void)s;
    return false;
#endif
}

long receive_stamped(socket_handle s, void* buffer, std::size_t capacity, Address& sender,
                     std::int64_t& arrival_ns, int wait_limit_ms) {
    // Room for the stamp's control message and whatever else the system
    // may add (it truncates then, and the stamp still comes first).
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    arrival_ns = -1;
    return receive_loop(s, wait_limit_ms, [&](bool& cut) {
        iovec part{buffer, capacity};
        msghdr message = receive_header(part, sender);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(s, &message, MSG_DONTWAIT);
        if (got < 0) return got;
        cut = (message.msg_flags & MSG_TRUNC) != 0;
#ifdef SCM_TIMESTAMPNS
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrival_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
                break;
            }
        }
#endif
        return got;
    });
}

void close_socket(socket_handle s) { close(s); }

bool is_directed_broadcast(const unsigned char octets[4]) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    std::uint32_t wanted;
    std::memcpy(&wanted, octets, 4);
    bool found = false;
    for (const ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        // The broadcast address set on the interface (where none is set,
        // the C library reports the interface's own address there)...
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
            a->ifa_broadaddr->sa_family == AF_INET && wanted != address &&
            reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr == wanted)
            found = true;
        // ...and the last address of its network, which Linux treats as
        // broadcast whether or not one is set (127.255.255.255 on loopback).
        if (a->ifa_netmask == nullptr) continue;
        const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        if (ntohl(mask) != 0 && ntohl(~mask) > 1 && (address | ~mask) == wanted) found = true;
    }
    freeifaddrs(all);
    return found;
}

const char* host_lookup_reason() { return hstrerror(h_errno); }

}  // namespace pulse::platform
