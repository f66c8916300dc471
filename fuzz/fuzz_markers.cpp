// Marker recognition over arbitrary datagrams arriving one after another in
// one reused 4096-byte buffer, as a receive run sees them. Whatever an
// earlier, longer datagram left behind the received length must never
// change the answer, and nothing past that length may be read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measure.h"

using namespace pulse;

namespace {

// The datagram's text is its bytes up to the first NUL, or all of them.
bool reference_marker(const std::vector<char>& datagram, const char* marker) {
    if (datagram.empty()) return false;
    const std::string bytes(datagram.begin(), datagram.end());
    return bytes.substr(0, bytes.find('\0')) == marker;
}

void check(bool condition) {
    if (!condition) std::abort();
}

// Kept across inputs on purpose: stale bytes are part of the fault model.
char buffer[receive_buffer_size];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const std::size_t wanted = input.ConsumeIntegralInRange<std::size_t>(0, receive_buffer_size);
        const std::vector<char> datagram = input.ConsumeBytes<char>(wanted);
        if (!datagram.empty()) std::memcpy(buffer, datagram.data(), datagram.size());
        const long length = static_cast<long>(datagram.size());

        // An exact-size copy: the address sanitizer stops any read past it.
        std::unique_ptr<char[]> exact(new char[datagram.size() + (datagram.empty() ? 1 : 0)]);
        if (!datagram.empty()) std::memcpy(exact.get(), datagram.data(), datagram.size());

        for (const char* marker : {end_marker, start_request}) {
            const bool expected = reference_marker(datagram, marker);
            check(is_marker(buffer, length, marker) == expected);
            check(is_marker(exact.get(), length, marker) == expected);
        }
    }
    return 0;
}
