// The decimal text of counters and the tick arithmetic of delays.
#ifndef MEASURE_NUMBERS_H
#define MEASURE_NUMBERS_H

#include <cstddef>
#include <cstdint>

namespace pulse {

// Decimal text of a counter or a tick difference: digits only, no sign, no
// leading zeros, no grouping; NUL-terminated.
struct NumberText {
    char text[24];
    std::size_t length;
};

// Writes the decimal digits of `value` to `out` (room for 20), returns
// their count. Inline: the loops format a delay with it once a datagram.
inline std::size_t format_decimal(std::uint64_t value, char* out) {
    char reversed[20];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

inline NumberText tostring(std::uint64_t source) {
    NumberText result{};
    result.length = format_decimal(source, result.text);
    result.text[result.length] = '\0';
    return result;
}

// The delay between two ticks, earlier `a` and later `b`: the magnitude of
// a - b taken as a signed 32-bit number, so a wrap of the tick between them
// still gives the small true difference. A difference of exactly 2^31 gives
// 2147483648.
inline std::uint32_t delay_value(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t difference = a - b;  // a - b as a signed 32-bit number...
    // ...and its magnitude, without the overflow of negating INT32_MIN.
    return (difference & 0x80000000u) != 0 ? 0u - difference : difference;
}

// The elapsed value from `start_mark` to the later tick `b`, modulo 2^32.
inline std::uint32_t elapsed_value(std::uint32_t start_mark, std::uint32_t b) {
    return b - start_mark;
}

}  // namespace pulse

#endif
