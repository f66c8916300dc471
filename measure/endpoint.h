// The bound socket of one run and the datagram kinds it carries.
#ifndef MEASURE_ENDPOINT_H
#define MEASURE_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "allow.h"
#include "platform.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Datagram link


constexpr std::size_t receive_buffer_size = 4096;

// The texts of the datagram kinds; each goes on the wire followed by its NUL.
constexpr const char start_request[] = "START\r\n";
constexpr const char end_marker[] = "THE END\r\n";
constexpr int end_marker_count = 100;
constexpr std::uint32_t end_marker_pause_ms = 10;

// The bound UDP socket of one run. Owned by main for the whole run and
// never copied; `released` guards against a second release and against any
// use of a handle number the system may already have given to someone else.
struct Endpoint {
    platform::socket_handle socket = platform::no_socket;
    platform::Address local{};
    // The length of every address the socket sends to: the socket's family
    // fixes it, so it is worked out once when the endpoint opens.
    platform::socket_length peer_length = 0;
    bool released = false;
    // Set after opening (--allow): only datagrams from the list's sources
    // reach the run; any other is dropped whatever it holds, too long for
    // the buffer included, so no stranger can start or end the run.
    // `dropped` counts them.
    const AllowList* allow = nullptr;
    std::uint64_t dropped = 0;
};

}  // namespace pulse

#endif
