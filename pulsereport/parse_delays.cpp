// Reading the log records: a record's delay values, streamed. One delay
// line can hold millions of values, so they are handed on in blocks as
// they are read, never held whole; a record can be read again from its
// first value.
#include <cerrno>
#include <cstring>

#include "parse_reader.h"

namespace pulse::report {

namespace {

// A delay line can hold millions of values: while a whole value and its
// space surely lie in the buffer, they are taken without the per-byte
// refill checks. Anything unusual is left for the careful path, which
// reports it. Returns the count in `out` after those taken.
std::size_t take_buffered(LogReader& in, std::uint32_t* out, std::size_t n, std::size_t room, std::uint64_t& sum) {
    if (in.length - in.pos < 12) return n;
    // Kept in locals: the buffer is read through a char pointer, which may
    // alias anything, so the reader's own fields would be read and written
    // again for every value.
    const char* p = in.buffer + in.pos;
    const char* const last = in.buffer + in.length - 12;  // a value may start here or before
    std::uint64_t total = 0;
    while (p <= last && n < room) {
        const char* first = p;
        std::uint64_t value = static_cast<unsigned char>(*p) - std::uint64_t('0');
        if (value >= 10) break;
        // Most delays are one or two digits: those are taken without the loop.
        const std::uint64_t second = static_cast<unsigned char>(p[1]) - std::uint64_t('0');
        if (second >= 10) {
            p += 1;
        } else if (const std::uint64_t third = static_cast<unsigned char>(p[2]) - std::uint64_t('0'); third >= 10) {
            value = value * 10 + second;
            p += 2;
        } else {
            value = 0;
            while (p < first + 11 && static_cast<unsigned>(*p - '0') < 10)
                value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
            if (p - first > 10 || value > UINT32_MAX) {
                p = first;
                break;
            }
        }
        if (*p != ' ') {
            p = first;
            break;
        }
        ++p;
        out[n++] = static_cast<std::uint32_t>(value);
        total += value;
    }
    in.pos = static_cast<std::size_t>(p - in.buffer);
    sum += total;
    return n;
}

// The careful path for delay value `number`, whose first digit `c` is
// next: true with the value in `value` when it ends with its space; false
// when the record is damaged or the file cannot be read.
bool take_value(LogFile& log, LogRecord& record, int c, std::uint64_t number, std::uint64_t& value) {
    LogReader& in = *log.reader;
    value = 0;
    int digits = 0;
    do {
        get(in);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (++digits > 10) break;
        c = peek(in);
    } while (c >= '0' && c <= '9');
    if (digits > 10 || value > UINT32_MAX) {
        damage(log, record, in.current,
               "delay value " + std::to_string(number) +
                   " is larger than a 32-bit millisecond delay (at most 4294967295)");
        return false;
    }
    if (c == ' ') {
        get(in);
        return true;
    }
    if (c < 0 && in.read_error != 0) {
        note_read_error(log);
        return false;
    }
    // The value may be only the first digits of what was measured: it is
    // left out.
    if (c < 0) {
        damage(log, record, in.current,
               "the file ends inside delay value " + std::to_string(number) +
                   "; every delay value is followed by a space (the record was cut short)");
    } else {
        const char found = static_cast<char>(c);
        damage(log, record, in.current,
               "delay value " + std::to_string(number) + " is cut short: " + quoted(&found, 1) +
                   " follows its digits, not a space");
    }
    return false;
}

// What follows the last value of the line, `c` (no digit), after `values`
// values: the line end, the file's end, the next run's header on the same
// line, or damage. The values are over in every case.
void end_values(LogFile& log, LogRecord& record, int c, std::uint64_t values) {
    LogReader& in = *log.reader;
    if (c < 0) {
        if (in.read_error != 0) note_read_error(log);
        in.stage = stage_between;
        return;
    }
    if (in.replay_left) {
        damage(log, record, in.current, "");
        return;
    }
    if (c == '\n' || c == '\r') {
        get(in);
        if (c == '\r' && peek(in) != '\n') {
            damage(log, record, in.current,
                   "expected a line feed after the carriage return that ends the delay line");
            return;
        }
        if (c == '\r') get(in);
        ++in.line;
        in.stage = stage_summary;
        in.expect = expect_elapsed;
        return;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        // The run stopped after its last delay and the next run's header
        // follows on the same line.
        const LineResult result = read_line(in);
        if (result == LineResult::text && take_header(log)) return;
        if (result == LineResult::read_error) {
            note_read_error(log);
            return;
        }
        damage(log, record, in.current,
               "expected a delay value (digits and a space) or the line end after " +
                   std::to_string(values) + " delay values, found " + found_text(in));
        return;
    }
    const char found = static_cast<char>(c);
    damage(log, record, in.current,
           "expected a delay value (digits and a space) or the line end, found " + quoted(&found, 1) +
               " after " + std::to_string(values) + " delay values");
}

}  // namespace

std::size_t read_delays(LogFile& log, LogRecord& record, std::uint32_t* out, std::size_t room) {
    LogReader& in = *log.reader;
    if (in.stage != stage_delays) return 0;
    if (in.replay_left) {
        if (*in.replay_left == 0) {
            in.stage = stage_between;
            return 0;
        }
        if (room > *in.replay_left) room = static_cast<std::size_t>(*in.replay_left);
    }
    std::size_t n = 0;
    std::uint64_t sum = 0;
    while (n < room) {
        n = take_buffered(in, out, n, room, sum);
        if (n == room) break;
        const int c = peek(in);
        std::uint64_t value = 0;
        if (c >= '0' && c <= '9') {
            if (!take_value(log, record, c, record.delay_count + n + 1, value)) break;
            out[n++] = static_cast<std::uint32_t>(value);
            sum += value;
            continue;
        }
        end_values(log, record, c, record.delay_count + n);
        break;
    }
    if (n > 0) {
        if (record.delay_count == 0) record.first_delay = out[0];
        record.delay_count += n;
        record.delay_sum += sum;
        if (in.replay_left) *in.replay_left -= n;
    }
    return n;
}

bool reread_delays(LogFile& log, const LogRecord& record) {
    LogReader& in = *log.reader;
    if (!log.error.empty()) return false;
    if (in.spooling) {
        // Everything still to come goes to the copy first: from here on the
        // copy is the file.
        while (refill(in)) {
        }
        if (in.read_error != 0 || std::fflush(in.spool) != 0) {
            log.error = log.name + ": cannot keep a copy of the input: " +
                        std::strerror(in.read_error != 0 ? in.read_error : errno);
            return false;
        }
        in.spooling = false;
    }
    const std::uint64_t delay_offset = record.delay_line ? record.delay_line->offset : 0;
    if (!seek_to(source(in), delay_offset)) {
        log.error = log.name + ": cannot go back to record " + std::to_string(record.index) + ": " +
                    std::strerror(errno);
        return false;
    }
    in.base = delay_offset;
    in.pos = in.length = 0;
    in.at_end = false;
    in.line = in.current = record.delay_line ? record.delay_line->line : 0;
    in.pending.reset();
    in.replay_left = record.delay_count;
    in.stage = record.delay_line ? stage_delays : stage_between;
    return true;
}

}  // namespace pulse::report
