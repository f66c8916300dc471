// Command-line checks shared by both programs. Everything is checked before
// anything is acquired, so a typing error never touches the network or a
// log file.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "console.h"
#include "pulse_version.h"

namespace pulse {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Trims surrounding white space into [begin, end). False if nothing is left.
bool trimmed(const char* text, const char*& begin, const char*& end) {
    begin = text;
    while (is_space(*begin)) ++begin;
    end = begin + std::strlen(begin);
    while (end > begin && is_space(end[-1])) --end;
    return end > begin;
}

// A whole number with an optional sign; the value is clamped far outside
// every range the callers accept, so overflow cannot pass as valid.
bool parse_integer(const char* text, long long& value) {
    const char* p;
    const char* end;
    if (!trimmed(text, p, end)) return false;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p == end) return false;
    long long magnitude = 0;
    for (; p < end; ++p) {
        if (!is_digit(*p)) return false;
        if (magnitude < (1LL << 40)) magnitude = magnitude * 10 + (*p - '0');
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// True when the whole part of the decimal number in [begin, end), already
// checked to be of the form sign, digits, separator, digits, exponent, is
// below 2^32. It is read from the digits, since the nearest double of a
// text just below 2^32 can be 2^32 itself. A negative number passes here.
bool whole_part_fits(const char* begin, const char* end, std::size_t separator_length) {
    const char* p = begin;
    if (*p == '+' || *p == '-') ++p;
    // The value is 0.d1d2d3... times 10^point: `digits` holds the first
    // significant digits, enough for any whole part below 2^32.
    char digits[11];
    std::size_t kept = 0;
    long long integer_digits = 0;
    long long fraction_zeros = 0;
    bool seen = false;
    bool fraction = false;
    while (p < end && *p != 'e' && *p != 'E') {
        if (!is_digit(*p)) {
            p += separator_length;
            fraction = true;
            continue;
        }
        if (!seen && *p == '0') {
            if (fraction) ++fraction_zeros;
            ++p;
            continue;
        }
        seen = true;
        if (!fraction) ++integer_digits;
        if (kept < sizeof digits) digits[kept++] = *p;
        ++p;
    }
    if (!seen) return true;  // zero
    long long exponent = 0;
    if (p < end) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        for (; p < end; ++p)
            if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    const long long point = (integer_digits > 0 ? integer_digits : -fraction_zeros) + exponent;
    if (point <= 0) return true;
    if (point > 10) return false;
    unsigned long long whole = 0;
    for (long long i = 0; i < point; ++i)
        whole = whole * 10 + (static_cast<std::size_t>(i) < kept ? static_cast<unsigned>(digits[i] - '0') : 0);
    return whole < 4294967296ull;
}

}  // namespace

bool parse_port(const char* text, std::uint16_t& port) {
    long long value;
    if (!parse_integer(text, value) || value < 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool parse_count(const char* text, std::int32_t& count) {
    long long value;
    if (!parse_integer(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
    count = static_cast<std::int32_t>(value);
    return true;
}

bool parse_pause(const char* text, double& pause) {
    const char* begin;
    const char* end;
    if (!trimmed(text, begin, end)) return false;
    // Only plain decimal forms: strtod alone would also take hexadecimal,
    // "inf" and "nan", none of which is a pause.
    const char* separator = std::localeconv()->decimal_point;
    const std::size_t separator_length = std::strlen(separator);
    const char* p = begin;
    if (*p == '+' || *p == '-') ++p;
    std::size_t digits = 0;
    while (p < end && is_digit(*p)) ++p, ++digits;
    if (separator_length > 0 && static_cast<std::size_t>(end - p) >= separator_length &&
        std::strncmp(p, separator, separator_length) == 0) {
        p += separator_length;
        while (p < end && is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p != end) return false;
    if (!whole_part_fits(begin, end, separator_length)) return false;
    errno = 0;
    double value = std::strtod(begin, nullptr);
    if (!std::isfinite(value) || value < 0) return false;
    // The whole part fits, yet the nearest double can be 2^32 itself
    // (4294967295.9999999): only the whole part is ever used.
    if (value >= 4294967296.0) value = 4294967295.0;
    pause = value;
    return true;
}

bool parse_address(const char* text, unsigned char octets[4]) {
    const char* p;
    const char* end;
    if (!trimmed(text, p, end)) return false;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (p < end && is_digit(*p)) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) return false;
            ++p, ++digits;
        }
        if (digits == 0) return false;
        octets[i] = static_cast<unsigned char>(value);
    }
    return p == end;
}

void reject_argument(const char* what, const char* text) {
    console_printf("Invalid %s: '%s'\n", what, text);
    end_process(exit_usage);
}

void open_standard_streams_or_end() {
    if (!platform::open_standard_streams()) std::_Exit(exit_failure);
}

bool asks_for_help(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
}

bool asks_for_version(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

void print_version(const char* program) { std::printf("%s %s\n", program, PULSE_VERSION); }

void start_program() {
    std::setlocale(LC_NUMERIC, "");
    platform::request_fine_timer();
    platform::install_stop_handlers();
}

platform::Address make_address(const unsigned char octets[4], std::uint16_t port) {
    return platform::make_socket_address(4, octets, port);
}

}  // namespace pulse
