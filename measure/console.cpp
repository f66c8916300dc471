// The console. The programs' own texts on standard output are never dropped
// but never hold a run either: what the stream cannot take at once waits
// here, in order, and goes out as soon as it can; only at the very end does
// the process wait for it, and a stop still ends that wait. The lines of
// --verbose on standard error go now or never: a line the stream cannot
// take at once is dropped and counted.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"

namespace pulse {

Console console;

namespace {

constexpr int standard_output = 1;
constexpr int standard_error = 2;

}  // namespace

void console_catch_up() {
    if (console.waiting == 0) return;
    const long taken = platform::console_write(standard_output, console.text, console.waiting);
    if (taken < 0) {
        // A closed or broken standard output: the texts cannot arrive, and
        // the measurement goes on without them.
        console.output_failed = true;
        console.waiting = 0;
        return;
    }
    const std::size_t n = static_cast<std::size_t>(taken);
    std::memmove(console.text, console.text + n, console.waiting - n);
    console.waiting -= n;
}

bool console_finish() {
    for (;;) {
        console_catch_up();
        if (console.waiting == 0) return true;
        if (!platform::console_wait(standard_output)) return false;
    }
}

void console_print(const char* text, std::size_t length) {
    while (length > 0 && !console.output_failed) {
        const std::size_t room = sizeof console.text - console.waiting;
        if (room == 0) {
            // Only a very long text gets here (the echo of a port argument
            // padded with white space), and only before the run begins.
            if (!console_finish()) return;
            continue;
        }
        const std::size_t take = length < room ? length : room;
        std::memcpy(console.text + console.waiting, text, take);
        console.waiting += take;
        text += take;
        length -= take;
        console_catch_up();
    }
}

void console_print(const char* text) { console_print(text, std::strlen(text)); }

void console_printf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
        console_print(line, static_cast<std::size_t>(n));
    } else if (n > 0) {
        // An argument quoted back in full; this happens before any run.
        std::vector<char> whole(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(whole.data(), whole.size(), format, again);
        console_print(whole.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
}

bool console_say(const char* line, std::size_t length) {
    if (console.error_failed) return false;
    // The rest of a line the stream took in part goes first, or the new
    // line would run into it.
    if (console.said_rest != 0) {
        const long taken = platform::console_write(standard_error, console.rest, console.said_rest);
        if (taken < 0) {
            console.error_failed = true;
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(taken);
        std::memmove(console.rest, console.rest + n, console.said_rest - n);
        console.said_rest -= n;
        if (console.said_rest != 0) {
            ++console.dropped;
            return false;
        }
    }
    const long taken = platform::console_write(standard_error, line, length);
    if (taken < 0) {
        console.error_failed = true;
        return false;
    }
    if (taken == 0) {
        ++console.dropped;
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(taken);
    const std::size_t rest = length - n < sizeof console.rest ? length - n : sizeof console.rest;
    std::memcpy(console.rest, line + n, rest);
    console.said_rest = rest;
    return true;
}

void end_process(int status) {
    if (platform::stop_requested() != 0) {
        // A stop ends the process now: what the console takes at once is
        // all it gets.
        console_catch_up();
    } else if (!console_finish() && status == exit_success) {
        status = 128 + platform::stop_requested();
    }
    std::exit(status);
}

}  // namespace pulse
