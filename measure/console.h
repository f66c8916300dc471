// The console: the programs' own texts on standard output, --verbose lines
// on standard error, and how the process ends with its exit status.
#ifndef MEASURE_CONSOLE_H
#define MEASURE_CONSOLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Exit statuses. The console texts are fixed; the status tells a script
// whether the measurement happened.
constexpr int exit_success = 0;
constexpr int exit_failure = 1;  // set-up, send, receive or log failure
constexpr int exit_usage = 2;    // wrong argument count or invalid argument
// An interrupted run exits with 128 + the signal number.

// ---------------------------------------------------------------------------
// Console

// What the console holds back. The programs' own texts (standard output)
// wait in `text` (`waiting` bytes) while the stream cannot take them; a
// --verbose line the stream took only in part keeps its rest in `rest`.
struct Console {
    char text[8192];
    std::size_t waiting = 0;
    bool output_failed = false;
    char rest[512];
    std::size_t said_rest = 0;
    bool error_failed = false;
    std::uint64_t dropped = 0;  // --verbose lines not written
};
extern Console console;

// One of the programs' own texts on standard output, byte for byte and in
// order; what the stream cannot take now is written later, never dropped
// unless the stream has failed.
void console_print(const char* text, std::size_t length);
void console_print(const char* text);
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// True while text waits for standard output; the loops look at it once a
// datagram and then catch up without waiting.
inline bool console_behind() { return console.waiting != 0; }
void console_catch_up();

// Waits until every waiting text is written. False when a stop came first.
bool console_finish();

// A --verbose line on standard error, written at once or not at all
// (counted in `console.dropped`). False when it was not written.
bool console_say(const char* line, std::size_t length);

// Ends the process with `status` once the console has taken its texts: a
// run that completed and is stopped while it waits for them ends with 128
// + the signal; a stop already requested ends it without waiting.
[[noreturn]] void end_process(int status);

}  // namespace pulse

#endif
