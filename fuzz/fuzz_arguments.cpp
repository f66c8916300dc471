// The command-line parsers against plain reference readings of the same
// forms: any text a user can type is either accepted with exactly the value
// the reference reads, or rejected by both. Arguments cannot hold a NUL, so
// the input is read up to its first one.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "measure.h"

using namespace pulse;

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A whole decimal number, as strtoll reads all of it.
bool reference_integer(const std::string& text, long long low, long long high, long long& value) {
    const std::string t = trim(text);
    if (t.empty() || space(t[0])) return false;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (std::size_t j = i; j < t.size(); ++j)
        if (!digit(t[j])) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    return value >= low && value <= high;
}

// Digits with one optional '.', an optional exponent; read by strtod.
bool reference_pause(const std::string& text, double& value) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    if (t.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0') return false;
    return std::isfinite(value) && value >= 0 && value < 4294967296.0;
}

// Exactly four dot-separated decimal numbers, each at most 255.
bool reference_address(const std::string& text, unsigned char octets[4]) {
    const std::string t = trim(text);
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? t.find('.', at) : t.size();
        if (dot == std::string::npos) return false;
        const std::string part = t.substr(at, dot - at);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const std::size_t first = part.find_first_not_of('0');
        if (first != std::string::npos && part.size() - first > 3) return false;
        const unsigned v = first == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(part.substr(first)));
        if (v > 255) return false;
        octets[i] = static_cast<unsigned char>(v);
        at = dot + 1;
    }
    return true;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const char* c = text.c_str();

    std::uint16_t port = 0;
    long long expected = 0;
    const bool port_ok = parse_port(c, port);
    check(port_ok == reference_integer(text, 0, 65535, expected));
    if (port_ok) check(port == expected);

    std::int32_t count = 0;
    const bool count_ok = parse_count(c, count);
    check(count_ok == reference_integer(text, INT32_MIN, INT32_MAX, expected));
    if (count_ok) check(count == expected);

    double pause = -1, reference = -1;
    const bool pause_ok = parse_pause(c, pause);
    check(pause_ok == reference_pause(text, reference));
    if (pause_ok) check(pause == reference && pause >= 0 && pause < 4294967296.0);

    unsigned char octets[4] = {}, reference_octets[4] = {};
    const bool address_ok = parse_address(c, octets);
    check(address_ok == reference_address(text, reference_octets));
    if (address_ok) check(std::memcmp(octets, reference_octets, 4) == 0);

    // The decimal text of every counter in a record.
    if (size >= 8) {
        std::uint64_t value;
        std::memcpy(&value, data, 8);
        const NumberText number = tostring(value);
        check(std::string(number.text, number.length) == std::to_string(value));
        check(number.text[number.length] == '\0');
    }
    return 0;
}
