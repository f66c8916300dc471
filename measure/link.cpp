// The datagram link: one bound socket per run, the datagram kinds, markers
// and the end-marker burst.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "due.h"
#include "link.h"
#include "verbose.h"

namespace pulse {

namespace {

[[noreturn]] void end_set_up(const char* message) {
    console_print(message);
    end_process(exit_failure);
}

}  // namespace

void open_endpoint(Endpoint& endpoint, std::uint16_t port, const char* bind_failure_message,
                   const platform::Address* bind_address, int family) {
    endpoint = Endpoint{};
    if (bind_address != nullptr) family = platform::address_family(*bind_address);
    if (!platform::net_start()) {
        report_failure("WSAStartup", nullptr);
        end_set_up("Could not open Windows connection.\n");
    }

    endpoint.socket = platform::udp_socket(family);
    if (endpoint.socket == platform::no_socket) {
        report_failure("socket", nullptr);
        platform::net_stop();
        end_set_up("Could not create socket.\n");
    }

    if (bind_address != nullptr) {
        endpoint.local = *bind_address;
        platform::set_address_port(endpoint.local, port);
    } else {
        unsigned char bytes[16];
        std::uint32_t scope = 0;
        if (!(family == 6 ? platform::host_address6(bytes, scope) : platform::host_address(bytes))) {
            report_lookup_failure();
            close_endpoint(endpoint);
            end_set_up("Could not get host name.\n");
        }
        endpoint.local = platform::make_socket_address(family, bytes, port, scope);
    }

    endpoint.peer_length = platform::address_length(endpoint.local);
    if (!platform::bind_socket(endpoint.socket, endpoint.local)) {
        report_failure("bind", &endpoint.local);
        close_endpoint(endpoint);
        end_set_up(bind_failure_message);
    }
    // A receiver at full rate must not be the bottleneck of the measurement.
    platform::grow_receive_buffer(endpoint.socket);
}

void close_endpoint(Endpoint& endpoint) {
    if (endpoint.released) return;
    if (endpoint.socket != platform::no_socket) platform::close_socket(endpoint.socket);
    platform::net_stop();
    endpoint.socket = platform::no_socket;
    endpoint.released = true;
}

bool send_datagram(Endpoint& endpoint, const platform::Address& destination, const char* text,
                   std::size_t length) {
    if (endpoint.released) return false;
    return platform::send_to(endpoint.socket, text, length + 1, destination, endpoint.peer_length) !=
           -1;
}

namespace {

long receive_one(Endpoint& endpoint, char (&buffer)[receive_buffer_size], platform::Address& sender,
                 int wait_limit_ms, std::int64_t* arrival_ns) {
    if (endpoint.released) return platform::receive_failed;
    if (arrival_ns == nullptr)
        return platform::receive_from(endpoint.socket, buffer, receive_buffer_size, sender,
                                      wait_limit_ms);
    return platform::receive_stamped(endpoint.socket, buffer, receive_buffer_size, sender,
                                     *arrival_ns, wait_limit_ms);
}

// The receive under --allow. A dropped datagram must not start the wait
// afresh, or a stranger sending more often than the limit would hold back
// the hand-off of the record for as long as it sends.
// The limit becomes a moment at the call, which costs a look at the clock:
// only a run with --allow comes here.
[[gnu::noinline]] long receive_allowed(Endpoint& endpoint, char (&buffer)[receive_buffer_size],
                                       platform::Address& sender, int wait_limit_ms,
                                       std::int64_t* arrival_ns) {
    const bool limited = wait_limit_ms >= 0;
    const Due until =
        limited ? due_after(platform::tick_ms(), static_cast<std::uint32_t>(wait_limit_ms)) : Due{};
    int limit = wait_limit_ms;
    for (;;) {
        const long got = receive_one(endpoint, buffer, sender, limit, arrival_ns);
        if ((got >= 0 || got == platform::receive_too_long) &&
            !allows(*endpoint.allow, platform::address_bytes(sender),
                    platform::address_family(sender))) {
            ++endpoint.dropped;
            if (limited) {
                const std::uint32_t now = platform::tick_ms();
                if (reached(until, now)) return platform::receive_timed_out;
                limit = ms_until(until, now);
            }
            continue;
        }
        return got == platform::receive_too_long ? platform::receive_failed : got;
    }
}

}  // namespace

long receive_datagram(Endpoint& endpoint, char (&buffer)[receive_buffer_size],
                      platform::Address& sender, int wait_limit_ms, std::int64_t* arrival_ns) {
    if (endpoint.allow != nullptr) [[unlikely]]
        return receive_allowed(endpoint, buffer, sender, wait_limit_ms, arrival_ns);
    const long got = receive_one(endpoint, buffer, sender, wait_limit_ms, arrival_ns);
    return got == platform::receive_too_long ? platform::receive_failed : got;
}

bool is_marker(const char* buffer, long length, const char* marker) {
    // The marker holds no NUL, so a datagram equals it exactly when it
    // starts with the marker's bytes and its text ends right there (the
    // datagram ends or a NUL follows). A payload usually differs in the
    // first byte, so the check costs next to nothing once a datagram.
    if (length <= 0 || buffer[0] != marker[0]) return false;
    const std::size_t marker_length = std::strlen(marker);
    if (static_cast<std::size_t>(length) < marker_length) return false;
    if (std::memcmp(buffer, marker, marker_length) != 0) return false;
    return static_cast<std::size_t>(length) == marker_length || buffer[marker_length] == '\0';
}

}  // namespace pulse
