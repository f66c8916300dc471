// The part of the platform layer that Windows Sockets and POSIX spell
// alike: the host's own address, zones, the bind and the receive queue. Each
// system's platform_system.h brings the declarations and the few types
// that differ.
#include "platform.h"

#include <cstdio>
#include <cstring>

#include "platform_system.h"

namespace pulse::platform {

std::size_t grow_receive_buffer(socket_handle s) {
    int wanted = 4 * 1024 * 1024;
    const char* value = reinterpret_cast<const char*>(&wanted);
    bool asked = false;
#if PULSE_HAVE_SO_RCVBUFFORCE
    // SO_RCVBUFFORCE passes the rmem_max cap for a privileged user; anyone
    // else gets as much as SO_RCVBUF allows.
    asked = setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, value, sizeof wanted) == 0;
#endif
    if (!asked) setsockopt(s, SOL_SOCKET, SO_RCVBUF, value, sizeof wanted);
    int granted = 0;
    socket_length length = sizeof granted;
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0)
        return 0;
    return granted > 0 ? static_cast<std::size_t>(granted) : 0;
}

namespace {

// What the latest host_address call could not do, for host_lookup_error.
char lookup_error[320];

}  // namespace

bool host_name(char (&name)[256]) {
    std::memset(name, 0, sizeof name);
    gethostname(name, sizeof name - 1);
    if (name[0] != '\0') return true;
    std::snprintf(lookup_error, sizeof lookup_error, "gethostname: %s", last_error_text());
    return false;
}

void note_lookup_error(const char* text) {
    std::snprintf(lookup_error, sizeof lookup_error, "%s", text);
}

bool host_address(unsigned char octets[4]) {
    char name[256];
    if (!host_name(name)) return false;
    begin_unstoppable_call();
    const hostent* entry = gethostbyname(name);
    end_unstoppable_call();
    if (entry == nullptr) {
        std::snprintf(lookup_error, sizeof lookup_error, "gethostbyname %s: %s", name,
                      host_lookup_reason());
        return false;
    }
    if (entry->h_addrtype != AF_INET || entry->h_length < 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        std::snprintf(lookup_error, sizeof lookup_error, "gethostbyname %s: no IPv4 address",
                      name);
        return false;
    }
    std::memcpy(octets, entry->h_addr_list[0], 4);
    return true;
}

const char* host_lookup_error() { return lookup_error; }

// A zone in decimal is an index as it stands (Windows shows zones so); a
// name is looked up, on both systems by the same call.
std::uint32_t zone_index(const char* name) {
    if (name[0] >= '0' && name[0] <= '9') {
        std::uint64_t value = 0;
        for (const char* p = name; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return 0;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 0xffffffffu) return 0;
        }
        return static_cast<std::uint32_t>(value);
    }
    return if_nametoindex(name);
}

std::uint16_t bound_port(socket_handle s) {
    Address local{};
    socket_length length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return address_port(local);
}

bool bind_socket(socket_handle s, const Address& local) {
    return bind(s, reinterpret_cast<const sockaddr*>(&local), address_length(local)) == 0;
}

std::int64_t realtime_offset_ns() {
    // The closest of a few bracketed reads: a preemption between the reads
    // of one try only spoils that try.
    std::int64_t best_span = INT64_MAX;
    std::int64_t offset = 0;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t before = clock_ns();
        const std::int64_t real = realtime_ns();
        const std::int64_t after = clock_ns();
        if (after - before < best_span) {
            best_span = after - before;
            offset = real - (before + (after - before) / 2);
        }
    }
    return offset;
}

}  // namespace pulse::platform
