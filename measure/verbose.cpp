// The reports of --verbose, all on standard error. They run between
// datagrams at most a few times a second, or on the way out after a
// failure, so they format with the C library and write each line at once.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "numbers.h"
#include "verbose.h"

namespace pulse {

Verbose verbose;

namespace {

struct AddressText {
    char text[24];
};

AddressText address_text(const sockaddr_in& address, bool with_port) {
    AddressText result{};
    const unsigned char* o = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    if (with_port)
        std::snprintf(result.text, sizeof result.text, "%u.%u.%u.%u:%u", o[0], o[1], o[2], o[3],
                      static_cast<unsigned>(ntohs(address.sin_port)));
    else
        std::snprintf(result.text, sizeof result.text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return result;
}

bool is_loopback(const sockaddr_in& address) {
    return reinterpret_cast<const unsigned char*>(&address.sin_addr)[0] == 127;
}

// Removes a progress line drawn on the terminal, so that a whole line can
// take its place.
void clear_progress() {
    if (verbose.drawn == 0) return;
    char blank[160];
    const std::size_t n = verbose.drawn < sizeof blank - 2 ? verbose.drawn : sizeof blank - 2;
    blank[0] = '\r';
    std::memset(blank + 1, ' ', n);
    blank[n + 1] = '\r';
    if (console_say(blank, n + 2)) verbose.drawn = 0;
}

// One line "<program>: <text>" on standard error, in one write.
void say(const char* format, ...) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: ", verbose.program);
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    n += m < 0 ? 0 : m;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    clear_progress();
    console_say(line, static_cast<std::size_t>(n));
}

// A progress line left on the terminal would run into the shell's prompt
// when the process ends on a failure or an interrupt. Lines the standard
// error could not take at once were dropped rather than waited for; how
// many is said last, if it can be.
void end_verbose() {
    if (verbose.drawn != 0) console_say("\n", 1);
    verbose.drawn = 0;
    if (console.dropped == 0) return;
    const unsigned long long dropped = console.dropped;
    say("%llu line%s of --verbose dropped: standard error could not take %s at once", dropped,
        dropped == 1 ? "" : "s", dropped == 1 ? "it" : "them");
}

// "N datagrams, B bytes in S.s s (R datagrams/s, K bytes/s)"
void describe(char* out, std::size_t size, std::uint32_t elapsed_ms, std::uint64_t count,
              std::uint64_t bytes) {
    const double seconds = elapsed_ms / 1000.0;
    const double per_second = elapsed_ms > 0 ? 1000.0 / elapsed_ms : 0.0;
    std::snprintf(out, size, "%llu datagrams, %llu bytes in %.1f s (%.0f datagrams/s, %.0f bytes/s)",
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                  seconds, count * per_second, bytes * per_second);
}

void describe_dropped(char* out, std::size_t size, const Endpoint& endpoint) {
    out[0] = '\0';
    if (endpoint.allow != nullptr)
        std::snprintf(out, size, "; %llu from other senders dropped",
                      static_cast<unsigned long long>(endpoint.dropped));
}

}  // namespace

void start_verbose(const char* program, const sockaddr_in* server) {
    verbose.on = true;
    verbose.program = program;
    verbose.terminal = platform::error_is_terminal();
    verbose.interval = verbose.terminal ? progress_terminal_ms : progress_line_ms;
    if (server != nullptr) {
        verbose.server_known = true;
        verbose.server = *server;
    }
    std::atexit(end_verbose);
}

void report_bound(const Endpoint& endpoint, bool chosen) {
    if (!verbose.on) return;
    sockaddr_in local = endpoint.local;
    local.sin_port = htons(platform::bound_port(endpoint.socket));
    say("bound UDP %s (%s)", address_text(local, true).text,
        chosen ? "--bind" : "the host name's first address");
    if (!is_loopback(local)) return;
    const AddressText own = address_text(local, false);
    if (!verbose.server_known)
        say("warning: %s is a loopback address: no other host can reach this server "
            "(give the address that faces the client with --bind)",
            own.text);
    else if (!is_loopback(verbose.server))
        say("warning: %s is a loopback address but the server %s is not: no datagram can pass "
            "between them (give this host's address that faces the server with --bind)",
            own.text, address_text(verbose.server, false).text);
}

void report_failure(const char* call, const sockaddr_in* address) {
    if (!verbose.on) return;
    char reason[256];
    std::snprintf(reason, sizeof reason, "%s", platform::last_error_text());
    if (address != nullptr)
        say("%s %s: %s", call, address_text(*address, true).text, reason);
    else
        say("%s: %s", call, reason);
}

void report_lookup_failure() {
    if (verbose.on) say("%s", platform::host_lookup_error());
}

void report_start_request(const Endpoint& endpoint, const sockaddr_in& sender) {
    if (!verbose.on) return;
    char dropped[64];
    describe_dropped(dropped, sizeof dropped, endpoint);
    say("start request from %s%s", address_text(sender, true).text, dropped);
}

void begin_progress(std::uint32_t start_mark) {
    verbose.due = due_after(start_mark, verbose.interval);
    verbose.hinted_at = ~std::uint64_t{0};
}

void report_progress(const Endpoint& endpoint, bool sending, std::uint32_t start_mark,
                     std::uint32_t now, std::uint64_t count, std::uint64_t bytes) {
    if (!verbose.on) return;
    // The next report follows the schedule rather than this moment, so a
    // late one does not push every later one back.
    verbose.due = due_after(verbose.due.tick, verbose.interval);
    if (reached(verbose.due, now)) verbose.due = due_after(now, verbose.interval);
    const std::uint32_t elapsed_ms = elapsed_value(start_mark, now);
    // Short enough for one line of an 80-column terminal, where a wrapped
    // line could not be redrawn in place.
    char line[200];
    int n = std::snprintf(line, sizeof line, "%s%s: %s %llu datagrams, %llu bytes, %.1f s, %.0f/s",
                          verbose.terminal ? "\r" : "", verbose.program,
                          sending ? "sent" : "received", static_cast<unsigned long long>(count),
                          static_cast<unsigned long long>(bytes), elapsed_ms / 1000.0,
                          elapsed_ms > 0 ? count * 1000.0 / elapsed_ms : 0.0);
    if (n < 0) return;
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 2);
    if (endpoint.allow != nullptr) {
        n = std::snprintf(line + length, sizeof line - 1 - length, ", %llu dropped",
                          static_cast<unsigned long long>(endpoint.dropped));
        if (n > 0) length = std::min(length + static_cast<std::size_t>(n), sizeof line - 2);
    }
    if (!verbose.terminal) {
        line[length++] = '\n';
        console_say(line, length);
        return;
    }
    // Spaces over whatever a longer earlier line left behind.
    const std::size_t shown = length - 1;
    if (verbose.drawn > shown) {
        const std::size_t pad = std::min(verbose.drawn - shown, sizeof line - 1 - length);
        std::memset(line + length, ' ', pad);
        length += pad;
    }
    if (console_say(line, length)) verbose.drawn = length - 1;
}

void report_quiet(const Endpoint& endpoint, std::uint32_t start_mark, std::uint32_t now,
                  std::uint32_t last_heard, std::uint64_t count, std::uint64_t bytes) {
    if (!verbose.on) return;
    if (progress_due(now)) report_progress(endpoint, false, start_mark, now, count, bytes);
    if (count == verbose.hinted_at || now - last_heard < silence_hint_ms) return;
    verbose.hinted_at = count;
    char dropped[64];
    describe_dropped(dropped, sizeof dropped, endpoint);
    const unsigned seconds = silence_hint_ms / 1000;
    if (verbose.server_known) {
        const AddressText server = address_text(verbose.server, true);
        if (count == 0)
            say("no datagram yet from %s after %u s; is pulsehub running there, reachable from "
                "here, and bound to %s?",
                server.text, seconds, address_text(verbose.server, false).text);
        else
            say("nothing from %s for %u s after %llu datagrams; has pulsehub stopped, or are its "
                "datagrams lost on the way?",
                server.text, seconds, static_cast<unsigned long long>(count));
        return;
    }
    sockaddr_in local = endpoint.local;
    local.sin_port = htons(platform::bound_port(endpoint.socket));
    if (count == 0)
        say("no datagram yet on %s after %u s%s; is pulsetap sending to this address and port, "
            "and can its host reach this one?",
            address_text(local, true).text, seconds, dropped);
    else
        say("nothing received for %u s after %llu datagrams%s; has pulsetap stopped, or are its "
            "datagrams lost on the way?",
            seconds, static_cast<unsigned long long>(count), dropped);
}

void report_summary(const Endpoint& endpoint, bool sending, const char* log_name,
                    std::uint32_t elapsed_ms, std::uint64_t count, std::uint64_t bytes) {
    if (!verbose.on) return;
    char figures[160], dropped[64];
    describe(figures, sizeof figures, elapsed_ms, count, bytes);
    describe_dropped(dropped, sizeof dropped, endpoint);
    say("%s %s%s; record appended to %s", sending ? "sent" : "received", figures, dropped,
        log_name);
}

}  // namespace pulse
