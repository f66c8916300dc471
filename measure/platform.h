// The platform layer: the only code that knows which operating system it
// runs on. The measurement core reaches sockets, the host's own address,
// pauses, the millisecond tick and interrupts through these functions and
// nothing else; they sit in `pulse::platform`, so every call that reaches
// the system is spelled `platform::` where it is made. CMake chooses one
// system's folder (posix/ or win32/, each with sockets, files, clock and
// stop), beside platform_shared.cpp for the calls both systems spell
// alike; each system brings its own platform_types.h, which supplies
// `Address` (a socket address of either family and the functions that
// read and make one), `socket_handle`, `no_socket` and `socket_length`.
#ifndef MEASURE_PLATFORM_H
#define MEASURE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform_types.h"

namespace pulse::platform {

// Starts the socket library. Returns false when it cannot be used. On
// systems whose sockets need no start-up this always succeeds; callers keep
// the start-up/release order anyway so every platform reports alike.
bool net_start();

// Releases the socket library. Results are ignored by design.
void net_stop();

// Creates a datagram socket of `family` (4 or 6), or returns `no_socket`.
// An IPv6 socket takes IPv6 alone: IPv4 peers never reach it disguised as
// mapped addresses, which no --allow entry or log line would expect.
socket_handle udp_socket(int family = 4);

// Why this build cannot use IPv6, as a whole sentence (no line feed);
// nullptr where it can.
const char* ipv6_unavailable();

// Asks the system for a large receive queue so that a receiver at full
// rate is not the bottleneck of the measurement. Best effort; returns the
// number of bytes the system granted (0 if unknown).
std::size_t grow_receive_buffer(socket_handle s);

// Reads the host's own name (into a zeroed buffer, so an unreadable name is
// never looked up as garbage) and stores the first IPv4 address it resolves
// to in `octets`, in network order. Returns false when there is none. The
// lookup may wait many seconds for a name server and cannot be interrupted,
// so a stop requested before or during it ends the process at once with
// 128 + the signal: the caller must have nothing unwritten then (no log
// text collected, the console flushed).
bool host_address(unsigned char octets[4]);

// As host_address for the first IPv6 address of the host's own name: its
// 16 bytes in network order and its zone (interface index, 0 unless the
// address is link-local). On failure host_lookup_error tells why, naming
// the family.
bool host_address6(unsigned char bytes[16], std::uint32_t& scope);

// The interface index of zone `name` (an interface name or its decimal
// index), or 0 when there is no such interface.
std::uint32_t zone_index(const char* name);

// Writes the name of interface `index` (or its decimal index when it has
// none) into `out` of `size` bytes.
void zone_name(std::uint32_t index, char* out, std::size_t size);
// Binds `s` to `local`. Returns false on failure.
bool bind_socket(socket_handle s, const Address& local);

// Sends one datagram to `destination`, whose length for the system's call
// is `destination_length` (its address_length): a run sends to addresses of
// one family, so its loop works that out once instead of at every send.
// Returns the byte count, or -1 on failure.
long send_to(socket_handle s, const void* data, std::size_t length, const Address& destination,
             socket_length destination_length);

// As above, for a single datagram.
inline long send_to(socket_handle s, const void* data, std::size_t length,
                    const Address& destination) {
    return send_to(s, data, length, destination, address_length(destination));
}

// Result codes of receive_from besides a length.
constexpr long receive_failed = -1;       // socket error
constexpr long receive_interrupted = -2;  // a stop was requested (a signal)
constexpr long receive_too_long = -3;     // a datagram longer than the buffer
constexpr long receive_timed_out = -4;    // nothing arrived within the wait limit

// Waits for one datagram from any sender, without a time limit when
// `wait_limit_ms` is negative. Returns its full length (0 for an empty
// datagram), `receive_failed` when the socket fails, `receive_too_long`
// (with `sender` filled) when the datagram is longer than `capacity` (it is
// never silently truncated), `receive_interrupted` once a stop has been
// requested, or `receive_timed_out` when nothing arrived within about
// `wait_limit_ms` (possibly sooner). A datagram already queued costs no
// more with a limit than without.
long receive_from(socket_handle s, void* buffer, std::size_t capacity,
                  Address& sender, int wait_limit_ms = -1);

// Asks the system to stamp each arriving datagram with the time it reached
// the host (the kernel's arrival time), for receive_stamped. Returns false
// where the system has no such stamps; arrivals are then timed in user
// space. Only a traced run asks: without it every receive stays the plain
// call.
bool stamp_arrivals(socket_handle s);

// As receive_from, and for a datagram also the system's arrival stamp in
// `arrival_ns` (nanoseconds since 1970 UTC, the realtime clock), or -1 when
// the datagram came without one (stamps not asked for, or not available).
long receive_stamped(socket_handle s, void* buffer, std::size_t capacity, Address& sender,
                     std::int64_t& arrival_ns, int wait_limit_ms = -1);

// Closes the socket; the result is ignored by design.
void close_socket(socket_handle s);

// Pauses for `ms` whole milliseconds. 0 makes no system call. A signal
// that does not stop the run does not shorten the pause. Returns false
// when a stop has been requested, before or during the pause (which is then
// cut short); a pause of 0 ms is thus also the look at the stop request.
bool pause_ms(std::uint32_t ms);

// The millisecond tick: an unsigned 32-bit count from a monotonic clock,
// wrapping modulo 2^32.
std::uint32_t tick_ms();

// Nanoseconds of the trace clock: monotonic, from an unspecified origin,
// never set back. The name of that clock as a trace header gives it.
std::int64_t clock_ns();
extern const char trace_clock_name[];

// Nanoseconds since 1970 UTC of the realtime (calendar) clock.
std::int64_t realtime_ns();

// The realtime clock minus the trace clock, in nanoseconds: added to a
// trace-clock time it gives that moment in realtime, so arrival stamps and
// trace-clock times go on one clock. Read between two trace-clock reads
// close together, so the error is at most half their distance.
std::int64_t realtime_offset_ns();

// Asks for 1 ms granularity of pauses and of the tick for the rest of the
// process, released however the process ends by itself. Where the system
// gives that granularity without asking (POSIX), it only asks that timed
// wake-ups be not deferred (the timer slack).
void request_fine_timer();

// Installs the stop handlers: every signal whose default action would end
// the process without a word (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGTERM and their kind); the console control handler on
// Windows, which also sees the console being closed and the user logging
// off. A handler only records the request (and cuts short the waits that
// no flag can reach: see host_address and stop_ends_file_waits). SIGPIPE
// is ignored, so a closed standard output or log pipe is a failed write,
// not an end.
void install_stop_handlers();

// The signal number of a requested stop, or 0 while none is requested.
int stop_requested();

// Takes an exclusive lock on the open log `file` for as long as the process
// keeps it open, without waiting. `lock_busy`: another run holds it.
// `lock_unavailable`: the file system keeps no locks (the run goes on
// unguarded rather than not at all).
enum class FileLock { locked, lock_busy, lock_unavailable };
FileLock lock_file(std::FILE* file);

// The last byte of the log `file`, opened for appending under `name`, or -1
// when it is empty, not a regular file or cannot be read.
int last_byte(std::FILE* file, const char* name);

// From a stop request on, a write to `file` that would wait for its reader
// (a FIFO nobody reads) fails at once instead, so one interrupt always ends
// the run; writes to a regular file never wait that way. Up to two files at
// a time (the log and the trace). `on` false: the file is about to be
// closed, and its descriptor must not be touched any more.
void stop_ends_file_waits(std::FILE* file, bool on = true);

// Opens the log `name` for appending in binary mode, creating it when
// missing; `created` tells whether this call created it. nullptr on
// failure, with errno set (EINTR when a stop ended the wait for a FIFO's
// reader).
std::FILE* open_log_file(const char* name, bool& created);

// Opens the trace `name` for writing, creating it when missing, without
// emptying it: whether it may be emptied is known only once it is locked.
// nullptr on failure, with errno set.
std::FILE* open_trace_file(const char* name);

// Empties `file` when it is a regular file; other kinds (a FIFO, a device)
// are left as they are. False on failure, with errno set.
bool empty_file(std::FILE* file);

// True when `file` is a device (such as /dev/null): something many runs
// may write at once, which no lock guards.
bool is_device(std::FILE* file);

// True when the open `file` and the file that `name` reaches (through any
// link or path) are one and the same.
bool same_file(std::FILE* file, const char* name);

// Closes `file` and removes it under `name`, if that name still reaches it.
void discard_file(std::FILE* file, const char* name);

// Makes sure the standard input, output and error are open, opening the
// null device in the place of any that is closed, so that no file the run
// opens later can take one of their places and receive console text.
// Called first thing. False when that cannot be done.
bool open_standard_streams();

// Console streams: 1 standard output, 2 standard error.
// Writes what the stream takes now without waiting: the number of bytes
// taken (0 when it would have to wait), or -1 when it has failed for good
// (closed, gone, an error).
long console_write(int stream, const void* data, std::size_t length);

// Waits until the stream can take more. False when a stop is requested
// first.
bool console_wait(int stream);

// True when `octets` is the directed broadcast address of a network of one
// of this host's interfaces (as far as the system tells).
bool is_directed_broadcast(const unsigned char octets[4]);

// The text of the system's last error, for messages of the form
// "call: reason".
const char* last_error_text();

// Why the latest host_address call found no address, as "call: reason"
// text naming the host name looked up.
const char* host_lookup_error();

// The port the socket is bound to, in host order; 0 when unknown.
std::uint16_t bound_port(socket_handle s);

// True when standard error is a terminal, where a line can be redrawn in
// place.
bool error_is_terminal();

}  // namespace pulse::platform

#endif
