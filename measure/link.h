// The datagram link: opening the endpoint, one datagram out or in, markers.
#ifndef MEASURE_LINK_H
#define MEASURE_LINK_H

#include "endpoint.h"

namespace pulse {

// Opens the endpoint: socket library, datagram socket of `family` (4 or
// 6), the host's own first address of that family (or `bind_address`, whose
// family then counts and whose port is replaced: no lookup is made) with
// `port`, bind. Returns only on success; every failure
// prints its fixed message (`bind_failure_message` for the bind), releases
// what was acquired and ends the process with exit_failure.
void open_endpoint(Endpoint& endpoint, std::uint16_t port, const char* bind_failure_message,
                   const platform::Address* bind_address = nullptr, int family = 4);

// Closes the socket, then releases the socket library, unless already
// released. Safe to call any number of times.
void close_endpoint(Endpoint& endpoint);

// Sends `text` (of `length` bytes, NUL-terminated) and its NUL as one
// datagram of length + 1 bytes to `destination`, an address of the
// endpoint's family (the only kind its socket reaches). Returns false on
// failure.
bool send_datagram(Endpoint& endpoint, const platform::Address& destination, const char* text,
                   std::size_t length);

// Receives one datagram from any sender (or only the allowed one) into
// `buffer`, without a time limit unless `wait_limit_ms` >= 0. Returns its
// length, receive_failed (socket error, or longer than the buffer),
// receive_interrupted (a stop was requested) or receive_timed_out (nothing
// within about the limit). With `arrival_ns` (a traced run) the system's
// arrival stamp of the datagram is stored there (-1 when it has none);
// without it the receive is the plain call.
long receive_datagram(Endpoint& endpoint, char (&buffer)[receive_buffer_size],
                      platform::Address& sender, int wait_limit_ms = -1,
                      std::int64_t* arrival_ns = nullptr);

// True when the datagram's text equals `marker` byte for byte. The text is
// the received bytes up to the first NUL, or all `length` bytes when there
// is none; nothing past the received length is read, so bytes an earlier,
// longer datagram left in the buffer never matter. An empty datagram is
// never a marker.
bool is_marker(const char* buffer, long length, const char* marker);

}  // namespace pulse

#endif
