// --verbose: what a run tells on standard error.
#ifndef MEASURE_VERBOSE_H
#define MEASURE_VERBOSE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "due.h"
#include "endpoint.h"

namespace pulse {

// ---------------------------------------------------------------------------
// --verbose: what a run tells on standard error. Standard output and the
// logs are the same with it as without. While it is off every report below
// does nothing, and the loops' companion never arms a progress due.

constexpr std::uint32_t progress_terminal_ms = 250;  // redrawn in place
constexpr std::uint32_t progress_line_ms = 10000;    // one line each, elsewhere
constexpr std::uint32_t silence_hint_ms = 3000;
// How long a receive waits before the run looks at the clock: while nothing
// arrives, the progress still advances and the silence is noticed.
constexpr std::uint32_t verbose_wait_ms = 250;

struct Verbose {
    bool on = false;
    bool terminal = false;       // standard error is one: progress redrawn in place
    const char* program = "";
    bool server_known = false;   // the client: the server's address is `server`
    platform::Address server{};
    std::uint32_t interval = progress_line_ms;
    Due due;                     // the next progress report
    std::size_t drawn = 0;       // length of the progress line now on the terminal
    std::uint64_t hinted_at = ~std::uint64_t{0};  // received count when last hinted
};
extern Verbose verbose;

// Turns the reports on for `program`; `server` is the client's server
// address (nullptr for the server program).
void start_verbose(const char* program, const platform::Address* server);

// The address and port bound, and the loopback warning: for the server
// whenever it bound a loopback address, for the client when it did and its
// server's address is not one. `chosen` tells whether --bind gave it.
void report_bound(const Endpoint& endpoint, bool chosen);

// The system's reason behind the failure message that follows: "<call>
// [<address:port>]: <reason>". Call it right after the failing call, before
// anything can change the system's last error.
void report_failure(const char* call, const platform::Address* address);

// As report_failure, for a failed lookup of the host's own name.
void report_lookup_failure();

// The start request that starts a download, and what --allow dropped.
void report_start_request(const Endpoint& endpoint, const platform::Address& sender);

// Arms the progress reports of a run that began at `start_mark`.
void begin_progress(std::uint32_t start_mark);

// True when a progress report is due at tick `now`; the loops ask it with
// the tick they read anyway.
inline bool progress_due(std::uint32_t now) {
    return verbose.on && reached(verbose.due, now);
}

// Progress of a run at tick `now`: `count` datagrams and `bytes` so far,
// sent (`sending`) or received.
void report_progress(const Endpoint& endpoint, bool sending, std::uint32_t start_mark,
                     std::uint32_t now, std::uint64_t count, std::uint64_t bytes);

// A receive run at tick `now`: progress if due, and once per silence the
// hint when nothing arrived since `last_heard` (the latest arrival, or the
// start mark) for silence_hint_ms.
void report_quiet(const Endpoint& endpoint, std::uint32_t start_mark, std::uint32_t now,
                  std::uint32_t last_heard, std::uint64_t count, std::uint64_t bytes);

// The one-line summary of a finished run over `elapsed_ms`.
void report_summary(const Endpoint& endpoint, bool sending, const char* log_name,
                    std::uint32_t elapsed_ms, std::uint64_t count, std::uint64_t bytes);

}  // namespace pulse

#endif
