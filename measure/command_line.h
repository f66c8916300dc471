// The command line both programs read: arguments, options, help, version.
#ifndef MEASURE_COMMAND_LINE_H
#define MEASURE_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "allow.h"
#include "platform.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Command line

// Each parser accepts surrounding white space and, for numbers, a leading
// sign; returns false when the text is not of its form or out of range.
bool parse_port(const char* text, std::uint16_t& port);             // 0 to 65535
bool parse_count(const char* text, std::int32_t& count);            // signed 32-bit
bool parse_pause(const char* text, double& pause);                  // 0 <= p < 2^32,
                                                                    // regional decimal
                                                                    // separator, exponent
bool parse_address(const char* text, unsigned char octets[4]);      // exactly a.b.c.d

// Prints "Invalid <what>: '<text>'" and ends the process with exit_usage.
[[noreturn]] void reject_argument(const char* what, const char* text);

// The start of every run, before anything else: the standard streams are
// made sure to be open (a process that cannot is ended with exit_failure;
// there is nowhere to say why).
void open_standard_streams_or_end();

// True when the only argument asks for help ("-h" or "--help").
bool asks_for_help(int argc, char** argv);

// True when the only argument is "--version". With any other argument next
// to it the command line keeps its usual meaning.
bool asks_for_version(int argc, char** argv);

// Prints "<program> <version>" and a line feed; the version is the
// project's, set where the build is configured.
void print_version(const char* program);

// Prepares a program run: stop handlers, fine pause and tick granularity,
// and the user's numeric conventions (the regional decimal separator of a
// pause).
void start_program();

// Fills a destination address from four octets and a port.
platform::Address make_address(const unsigned char octets[4], std::uint16_t port);

// ---------------------------------------------------------------------------
// Options: placed before the positional arguments, so that the positional
// forms keep their meaning and their dispatch by count. Only the names
// below are options; the first argument that is none of them (or follows
// "--") is the first positional one, so "-1" stays an invalid port and a
// misspelt option leaves an argument count that gets the usage text.

// What one program accepts beyond the options both take.
struct OptionRules {
    bool bind_any = false;  // --bind 0.0.0.0 (every interface)
    // --bind only to an address datagrams can leave from: no broadcast
    // (limited, or directed where the system knows it), no multicast.
    bool bind_unicast = false;
    bool allow = false;     // --allow ADDRESS[/PREFIX], repeatable
    bool serve = false;     // --serve, --runs N, --max-starts N
};

struct Options {
    bool verbose = false;            // -v, --verbose
    int family = 4;                  // -6, --ipv6: 6
    bool bind_given = false;         // -b, --bind ADDRESS
    platform::Address bind{};        // its port is the run's
    AllowList allow;                 // --allow ADDRESS[/PREFIX], up to allow_capacity
    bool serve = false;              // --serve: one run after another on one socket
    std::int32_t runs = 0;           // --runs N: end after N runs (0: no end)
    std::uint32_t max_starts = default_max_starts;  // --max-starts N, per source a minute
    bool runs_given = false;
    bool max_starts_given = false;
    const char* trace = nullptr;     // --trace FILE
    bool trace_last = false;         // the value of --trace came right before the positionals
    int first_argument = 1;          // argv index of the first positional argument
    // Set when the options themselves are wrong (too many --allow, an
    // option that needs --serve without it, -6 where IPv6 is unavailable):
    // the whole sentence to print, status exit_usage.
    const char* repeated = nullptr;
    // Set when an option's value is wrong: the "<what>" and "<text>" of
    // "Invalid <what>: '<text>'" (text "" when the value is missing).
    const char* invalid = nullptr;
    const char* invalid_text = nullptr;
};

// Reads the options at the front of argv. Acquires nothing and prints
// nothing; the caller reports `invalid` with reject_argument. -6 may stand
// anywhere among the options and sets how every address option is read.
Options read_options(int argc, char** argv, const OptionRules& rules);

// read_options for a program's main: a refused option's sentence or value
// is printed and the process ends with exit_usage, so what comes back is
// always usable.
Options read_options_or_end(int argc, char** argv, const OptionRules& rules);

// The address of --bind, or nullptr when none was given.
inline const platform::Address* bind_address(const Options& options) {
    return options.bind_given ? &options.bind : nullptr;
}

// After the usage text of a wrong argument count: when the value of
// --trace looks like the first positional argument (a port) and taking it
// as one would have made a valid count, says on standard error that it
// was taken as the trace file. `valid_count` tells the program's counts.
void explain_argument_count(const char* program, const Options& options, int count,
                            bool (*valid_count)(int));

// What a program says of itself: its name, its usage text and the text of
// its options.
struct ProgramTexts {
    const char* name;
    const char* usage;
    const char* options;
};

// The positional arguments as if they stood alone: args[0] is the first of
// them.
struct Arguments {
    char** args = nullptr;
    int count = 0;
};
Arguments positional_arguments(int argc, char** argv, const Options& options);

// --help or --version as the only argument, answered on standard output:
// true when it was, and the program is done.
bool answered_help_or_version(const Arguments& given, const ProgramTexts& texts);

// A count of arguments the program does not take: the usage text, then
// what explain_argument_count can add. Returns exit_usage.
int refuse_argument_count(const ProgramTexts& texts, const Options& options, int count,
                          bool (*valid_count)(int));

}  // namespace pulse

#endif
