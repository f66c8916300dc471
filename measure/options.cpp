// The options both programs read before their positional arguments.
#include <cstdio>
#include <cstring>

#include "address.h"
#include "command_line.h"
#include "console.h"

namespace pulse {

namespace {

bool is(const char* arg, const char* short_name, const char* long_name) {
    return (short_name != nullptr && std::strcmp(arg, short_name) == 0) ||
           std::strcmp(arg, long_name) == 0;
}

// An address a socket can send from: not broadcast (the limited one, or
// a directed one the system knows of) and not multicast.
bool unicast(const unsigned char octets[4]) {
    static const unsigned char limited_broadcast[4] = {255, 255, 255, 255};
    if (std::memcmp(octets, limited_broadcast, 4) == 0) return false;
    if (octets[0] >= 224 && octets[0] <= 239) return false;
    return !platform::is_directed_broadcast(octets);
}

// An IPv6 address a socket can send from: not multicast (ff00::/8).
bool unicast6(const unsigned char bytes[16]) { return bytes[0] != 0xff; }

// Reads the address that follows option `i` into `address` (its port
// left 0), of the family of `options`. `any` admits the wildcard address,
// `only_unicast` refuses broadcast and multicast addresses. On a missing or
// wrong value it marks `options` invalid.
void read_address(int argc, char** argv, int& i, const char* what, bool any, bool only_unicast,
                  platform::Address& address, bool& given, Options& options) {
    const char* text = i + 1 < argc ? argv[++i] : "";
    static const unsigned char wildcard[16] = {};
    unsigned char bytes[16];
    std::uint32_t scope = 0;
    bool good;
    if (options.family == 6)
        good = parse_address6(text, bytes, &scope) &&
               (any || std::memcmp(bytes, wildcard, 16) != 0) && (!only_unicast || unicast6(bytes));
    else
        good = parse_address(text, bytes) && (any || std::memcmp(bytes, wildcard, 4) != 0) &&
               (!only_unicast || unicast(bytes));
    if (!good) {
        options.invalid = what;
        options.invalid_text = text;
        return;
    }
    address = platform::make_socket_address(options.family, bytes, 0, scope);
    given = true;
}

// Reads the entry that follows --allow at `i` into the list.
void read_allow(int argc, char** argv, int& i, Options& options) {
    const char* text = i + 1 < argc ? argv[++i] : "";
    if (options.allow.count == allow_capacity) {
        options.repeated = "--allow may be given at most 64 times";
        return;
    }
    AllowList& list = options.allow;
    list.ipv6 = options.family == 6;
    const int n = list.count;
    if (!(list.ipv6 ? parse_allow_entry6(text, list.network6[n], list.prefix6[n])
                    : parse_allow_entry(text, list.network[n], list.mask[n]))) {
        options.invalid = "allowed address";
        options.invalid_text = text;
        return;
    }
    ++list.count;
}

// Reads the whole number of 1 or more that follows option `i`. On a
// missing or wrong value it marks `options` invalid and returns false.
bool read_positive(int argc, char** argv, int& i, const char* what, std::int32_t& value,
                   Options& options) {
    const char* text = i + 1 < argc ? argv[++i] : "";
    if (!parse_count(text, value) || value < 1) {
        options.invalid = what;
        options.invalid_text = text;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// One reading of the options with addresses of `family`. `looking` reads
// on past wrong values, only to learn whether -6 is among the options.
Options read_options_as(int argc, char** argv, const OptionRules& rules, int family,
                        bool looking) {
    Options options;
    options.family = family;
    int i = 1;
    for (; i < argc && (looking || (options.invalid == nullptr && options.repeated == nullptr));
         ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            options.trace_last = false;
            break;
        }
        if (is(arg, "-v", "--verbose")) {
            options.verbose = true;
        } else if (is(arg, "-6", "--ipv6")) {
            options.family = 6;
        } else if (is(arg, "-b", "--bind")) {
            // The client's log names its own address, so only the server
            // may listen on every interface.
            read_address(argc, argv, i, "bind address", rules.bind_any, rules.bind_unicast,
                         options.bind, options.bind_given, options);
        } else if (rules.allow && is(arg, nullptr, "--allow")) {
            read_allow(argc, argv, i, options);
        } else if (rules.serve && is(arg, nullptr, "--serve")) {
            options.serve = true;
        } else if (rules.serve && is(arg, nullptr, "--runs")) {
            std::int32_t runs = 0;
            if (read_positive(argc, argv, i, "run count", runs, options)) options.runs = runs;
            options.runs_given = true;
        } else if (rules.serve && is(arg, nullptr, "--max-starts")) {
            std::int32_t starts = 0;
            if (read_positive(argc, argv, i, "start limit", starts, options))
                options.max_starts = static_cast<std::uint32_t>(starts);
            options.max_starts_given = true;
        } else if (is(arg, nullptr, "--trace")) {
            options.trace = i + 1 < argc ? argv[++i] : "";
            options.trace_last = true;
            if (options.trace[0] == '\0') {
                options.invalid = "trace file";
                options.invalid_text = options.trace;
            }
            continue;
        } else {
            break;
        }
        options.trace_last = false;
    }
    options.first_argument = i;
    if (options.repeated == nullptr && options.invalid == nullptr && !options.serve &&
        (options.runs_given || options.max_starts_given))
        options.repeated = "--runs and --max-starts count the runs of --serve and need it";
    return options;
}

}  // namespace

Options read_options(int argc, char** argv, const OptionRules& rules) {
    // -6 changes how --bind and --allow before it are read, so a first
    // look finds it; without it the one reading is the IPv4 one of old.
    if (read_options_as(argc, argv, rules, 4, true).family == 4)
        return read_options_as(argc, argv, rules, 4, false);
    Options options = read_options_as(argc, argv, rules, 6, false);
    if (options.repeated == nullptr && options.invalid == nullptr) {
        if (const char* why = platform::ipv6_unavailable()) options.repeated = why;
    }
    return options;
}

Options read_options_or_end(int argc, char** argv, const OptionRules& rules) {
    const Options options = read_options(argc, argv, rules);
    if (options.repeated != nullptr) {
        console_printf("%s\n", options.repeated);
        end_process(exit_usage);
    }
    if (options.invalid != nullptr) reject_argument(options.invalid, options.invalid_text);
    return options;
}

void explain_argument_count(const char* program, const Options& options, int count,
                            bool (*valid_count)(int)) {
    // Only the plain mistake: the value of --trace stood right before the
    // arguments, it reads as a port, and one more argument would have been
    // a whole command line. Anything else keeps the usage text alone.
    std::uint16_t port;
    if (options.trace == nullptr || !options.trace_last || !parse_port(options.trace, port) ||
        valid_count(count) || !valid_count(count + 1))
        return;
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "%s: '%s' was taken as the trace file of --trace, which left "
                                "too few arguments\n",
                                program, options.trace);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line)
        console_say(line, static_cast<std::size_t>(n));
}

Arguments positional_arguments(int argc, char** argv, const Options& options) {
    return {argv + options.first_argument, argc - options.first_argument};
}

bool answered_help_or_version(const Arguments& given, const ProgramTexts& texts) {
    // The checks look at a command line of the arguments alone.
    if (asks_for_help(given.count + 1, given.args - 1)) {
        std::fputs(texts.usage, stdout);
        std::fputs(texts.options, stdout);
        return true;
    }
    if (asks_for_version(given.count + 1, given.args - 1)) {
        print_version(texts.name);
        return true;
    }
    return false;
}

int refuse_argument_count(const ProgramTexts& texts, const Options& options, int count,
                          bool (*valid_count)(int)) {
    std::fputs(texts.usage, stdout);
    std::fflush(stdout);
    explain_argument_count(texts.name, options, count, valid_count);
    return exit_usage;
}

}  // namespace pulse
