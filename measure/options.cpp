// The options both programs read before their positional arguments.
#include <cstring>

#include "measure.h"

namespace {

bool is(const char* arg, const char* short_name, const char* long_name) {
    return (short_name != nullptr && std::strcmp(arg, short_name) == 0) ||
           std::strcmp(arg, long_name) == 0;
}

// Reads the address that follows option `i`. `any` admits 0.0.0.0. On a
// missing or wrong value it marks `options` invalid.
void read_address(int argc, char** argv, int& i, const char* what, bool any,
                  unsigned char octets[4], bool& given, Options& options) {
    const char* text = i + 1 < argc ? argv[++i] : "";
    static const unsigned char wildcard[4] = {0, 0, 0, 0};
    if (!parse_address(text, octets) || (!any && std::memcmp(octets, wildcard, 4) == 0)) {
        options.invalid = what;
        options.invalid_text = text;
        return;
    }
    given = true;
}

}  // namespace

Options read_options(int argc, char** argv, const OptionRules& rules) {
    Options options;
    int i = 1;
    for (; i < argc && options.invalid == nullptr; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (is(arg, "-v", "--verbose")) {
            options.verbose = true;
        } else if (is(arg, "-b", "--bind")) {
            // The client's log names its own address, so only the server
            // may listen on every interface.
            read_address(argc, argv, i, "bind address", rules.bind_any, options.bind,
                         options.bind_given, options);
        } else if (rules.allow && is(arg, nullptr, "--allow")) {
            read_address(argc, argv, i, "allowed address", false, options.allow,
                         options.allow_given, options);
        } else if (is(arg, nullptr, "--trace")) {
            options.trace = i + 1 < argc ? argv[++i] : "";
            if (options.trace[0] == '\0') {
                options.invalid = "trace file";
                options.invalid_text = options.trace;
            }
        } else {
            break;
        }
    }
    options.first_argument = i;
    return options;
}
