// The trace: a line for every datagram of a run, with nanosecond times of
// the trace clock and, on a receiving side, the system's own arrival stamp.
// Only a run given --trace comes here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "address.h"
#include "console.h"
#include "numbers.h"
#include "trace.h"

namespace pulse {

namespace {

// The longest line: "r P " and three 20-digit numbers, a 20-digit stamp,
// an address with its port (an IPv6 one in brackets, up to 47 characters),
// the spaces and the line end.
constexpr std::size_t longest_line = 160;

// Appends the decimal digits of `value` (not negative) at `out`; returns
// the position after them.
char* put_decimal(char* out, std::uint64_t value) {
    const NumberText text = tostring(value);
    std::memcpy(out, text.text, text.length);
    return out + text.length;
}

char* put_time(char* out, std::int64_t ns) {
    if (ns < 0) {
        *out++ = '-';
        return out;
    }
    return put_decimal(out, static_cast<std::uint64_t>(ns));
}

// Room for one more line in the collected text.
char* line_start(TraceWriter& trace) {
    return room_for(trace.out, longest_line);
}

void line_end(TraceWriter& trace, char* out) {
    *out++ = '\n';
    trace.out.pending = static_cast<std::size_t>(out - trace.out.buffer);
}

}  // namespace

void trace_sent(TraceWriter& trace, char kind, std::uint64_t number, std::size_t length,
                std::int64_t at_ns) {
    char* out = line_start(trace);
    *out++ = 's';
    *out++ = ' ';
    *out++ = kind;
    *out++ = ' ';
    out = put_decimal(out, number);
    *out++ = ' ';
    out = put_decimal(out, length);
    *out++ = ' ';
    out = put_time(out, at_ns);
    line_end(trace, out);
}

void trace_received(TraceWriter& trace, char kind, std::uint64_t number, long length,
                    std::int64_t at_ns, std::int64_t arrival_ns, const platform::Address& sender) {
    char* out = line_start(trace);
    *out++ = 'r';
    *out++ = ' ';
    *out++ = kind;
    *out++ = ' ';
    out = put_decimal(out, number);
    *out++ = ' ';
    out = put_decimal(out, length > 0 ? static_cast<std::uint64_t>(length) : 0);
    *out++ = ' ';
    out = put_time(out, at_ns);
    *out++ = ' ';
    out = put_time(out, arrival_ns);
    *out++ = ' ';
    if (platform::address_family(sender) == 4) {
        const unsigned char* from = platform::address_bytes(sender);
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *out++ = '.';
            out = put_decimal(out, from[i]);
        }
        *out++ = ':';
        out = put_decimal(out, platform::address_port(sender));
    } else {
        // Brackets keep the port apart from the address's own colons.
        *out++ = '[';
        out = put_address(out, sender);
        *out++ = ']';
        *out++ = ':';
        out = put_decimal(out, platform::address_port(sender));
    }
    line_end(trace, out);
}

bool close_trace(TraceWriter& trace) {
    if (trace.out.file == nullptr) return true;
    if (!trace.started) {
        // A run that ended before its trace began (a set-up failure) leaves
        // it empty, not with a closing line and no header.
        platform::stop_ends_file_waits(trace.out.file, false);
        std::fclose(trace.out.file);
        trace.out.file = nullptr;
        return true;
    }
    // The offset again: a realtime clock set during the run shows here.
    char* out = line_start(trace);
    const int written = std::snprintf(out, longest_line, "end realtime_minus_clock_ns=%lld\n",
                                      static_cast<long long>(platform::realtime_offset_ns()));
    if (written > 0) trace.out.pending += static_cast<std::size_t>(written);
    if (close_buffered(trace.out)) return true;
    console_printf("Could not write trace file %s: %s\n", trace.out.name, std::strerror(trace.out.write_error));
    return false;
}

}  // namespace pulse
