// Reading the log records: each record's head and summary. The records are
// appended by runs that may have failed or been interrupted, so a record
// can stop anywhere, and the next run's header then follows, even on the
// same line as unfinished delays. A record in which something does not fit
// the layout is damaged: what was read before the fault is kept, the fault
// is named with its file and line, and reading goes on at the next header,
// so that one bad record never hides the others. Only a file that does not
// begin with a header, or cannot be read, is refused as a whole.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "parse_reader.h"

namespace pulse::report {

namespace {

// The largest year a calendar time can be rendered with (a 32-bit year).
constexpr std::uint64_t max_year = 2147483647;

// The time text as ctime renders it: "Sun Dec 13 15:40:53 2026" (the day
// padded with a space). Empty when the C runtime could not render the time.
bool is_time_text(const char* text, std::size_t length) {
    if (length == 0) return true;
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (length < 24) return false;
    bool day_ok = false, month_ok = false;
    for (int i = 0; i < 7; ++i) day_ok = day_ok || std::memcmp(text, days + 3 * i, 3) == 0;
    for (int i = 0; i < 12; ++i) month_ok = month_ok || std::memcmp(text + 4, months + 3 * i, 3) == 0;
    const char* t = text;
    const bool day_of_month_ok = (t[8] == ' ' || is_digit(t[8])) && is_digit(t[9]);
    const bool clock_ok = is_digit(t[11]) && is_digit(t[12]) && t[13] == ':' && is_digit(t[14]) &&
                          is_digit(t[15]) && t[16] == ':' && is_digit(t[17]) && is_digit(t[18]);
    // A year past what a calendar time can hold cannot have been written by
    // a clock; it is refused rather than overflowed.
    bool year_ok = length <= 30;
    std::uint64_t year = 0;
    for (std::size_t i = 20; i < length && year_ok; ++i) {
        year_ok = is_digit(t[i]);
        year = year * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    year_ok = year_ok && year <= max_year;
    return day_ok && month_ok && t[3] == ' ' && t[7] == ' ' && day_of_month_ok && t[10] == ' ' &&
           clock_ok && t[19] == ' ' && year_ok;
}

const char* kind_text(LogKind kind) {
    switch (kind) {
    case LogKind::server_download: return "server download ('Downloading: ')";
    case LogKind::server_upload: return "server upload ('Uploading:')";
    case LogKind::client_download: return "client download ('Downloading')";
    case LogKind::client_upload: return "client upload ('Uploading')";
    }
    return "";
}

// Skips to the next record header: a line that ends with one of the four
// header texts, whatever came before it on that line (the digits of a
// record cut in the middle of a number, another run's bytes).
void resync(LogFile& log) {
    LogReader& in = *log.reader;
    char window[16];
    std::size_t held = 0;
    in.stage = stage_between;
    in.pending.reset();
    for (;;) {
        const int c = get(in);
        if (c < 0) return;
        if (c == '\n') {
            ++in.line;
            LogKind kind;
            std::size_t length = held;
            if (length > 0 && window[length - 1] == '\r') --length;
            if (header_at_end(window, length, kind)) {
                in.pending = PendingHeader{kind, in.line - 1};
                return;
            }
            held = 0;
            continue;
        }
        if (held == sizeof window) {
            std::memmove(window, window + 1, sizeof window - 1);
            --held;
        }
        window[held++] = static_cast<char>(c);
    }
}

}  // namespace

const char* expected_text(Expect expect, LogKind kind) {
    const bool sender = is_sender(kind);
    switch (expect) {
    case expect_header:
        return "a record header ('Downloading: ', 'Uploading:', 'Downloading' or 'Uploading')";
    case expect_address: return "'Client IP address: ' and the client's address";
    case expect_begin: return "'Beginning Time: ' and a date and time";
    case expect_delays:
        return sender ? "'Delay Times: ' and the delay values"
                      : "'Delay times: ' and the delay values, or an empty line";
    case expect_elapsed: return sender ? "'Elapsed Time: <ms> ms'" : "'Elapsed Time: <ms> ms '";
    case expect_datagrams: return sender ? "'Datagrams Sent: <count>'" : "'Datagrams received: <count> '";
    case expect_bytes: return sender ? "'Bytes Sent: <count>'" : "'Bytes Received: <count> '";
    }
    return "";
}


void damage(LogFile& log, LogRecord& record, std::uint64_t line, const std::string& what) {
    LogReader& in = *log.reader;
    if (in.replay_left) {
        if (log.error.empty()) log.error = log.name + ": changed while it was read";
        in.stage = stage_between;
        in.pending.reset();
        return;
    }
    if (!record.damage) record.damage = LogRecord::Damage{log.name + ":" + std::to_string(line) + ": " + what};
    resync(log);
}

void damage_expected(LogFile& log, LogRecord& record, const std::string& expected) {
    LogReader& in = *log.reader;
    damage(log, record, in.current, "expected " + expected + ", found " + found_text(in));
}

namespace {

// A summary line: `prefix`, a counter, then `suffix` and nothing else but
// the trailing spaces the receiving side writes. On a mismatch the record
// is damaged.
bool parse_counted_line(LogFile& log, LogRecord& record, const char* prefix, const char* suffix,
                        const char* expected, std::optional<std::uint64_t>& counter) {
    LogReader& in = *log.reader;
    const char* text = in.text;
    const std::size_t length = trimmed_length(text, in.text_length);
    std::size_t at = std::strlen(prefix);
    std::uint64_t value = 0;
    NumberResult result = NumberResult::missing;
    if (starts_with(text, length, prefix)) result = read_number(text, length, at, value);
    if (result == NumberResult::too_large) {
        damage(log, record, in.current,
               "the number in " + found_text(in) + " is larger than a 64-bit counter can hold");
        return false;
    }
    if (result != NumberResult::ok || !equals(text + at, length - at, suffix)) {
        damage_expected(log, record, expected);
        return false;
    }
    counter = value;
    return true;
}

bool parse_address(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    static const char prefix[] = "Client IP address: ";
    const char* text = in.text;
    const std::size_t length = trimmed_length(text, in.text_length);
    const std::size_t at = sizeof prefix - 1;
    const std::string_view value = starts_with(text, length, prefix) ? std::string_view(text + at, length - at)
                                                                     : std::string_view();
    // pulsetap -6 writes its address in IPv6 text: a colon tells it.
    const bool ipv6 = value.find(':') != std::string_view::npos;
    IpAddress address;
    if (!(ipv6 ? read_ipv6(value, address) : read_ipv4(value, address))) {
        damage_expected(log, record,
                        ipv6 ? "'Client IP address: ' and an IPv6 address (\"2001:db8::2\", \"fe80::1%eth0\")"
                             : "'Client IP address: ' and four numbers 0 to 255 separated by dots");
        return false;
    }
    record.address_family = address.family;
    record.client_address = std::move(address);
    return true;
}

bool parse_begin(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    static const char prefix[] = "Beginning Time: ";
    const char* text = in.text;
    const std::size_t length = trimmed_length(text, in.text_length);
    // The prefix's own trailing space is gone when the time text is empty.
    if (equals(text, length, "Beginning Time:")) {
        record.begin_time = std::string();
        return true;
    }
    if (!starts_with(text, length, prefix) ||
        !is_time_text(text + sizeof prefix - 1, length - (sizeof prefix - 1))) {
        damage_expected(log, record,
                        "'Beginning Time: ' and a date and time like 'Sun Dec 13 15:40:53 2026' "
                        "(a year of at most 2147483647)");
        return false;
    }
    record.begin_time = std::string(text + sizeof prefix - 1, length - (sizeof prefix - 1));
    return true;
}

}  // namespace

bool take_header(LogFile& log) {
    LogReader& in = *log.reader;
    LogKind kind;
    if (!header_kind(in.text, in.text_length, kind)) return false;
    in.pending = PendingHeader{kind, in.current};
    in.stage = stage_between;
    return true;
}

void note_read_error(LogFile& log) {
    LogReader& in = *log.reader;
    if (log.error.empty())
        log.error = log.name + ":" + std::to_string(in.current) + ": cannot read: " +
                    std::strerror(in.read_error);
    in.stage = stage_between;
    in.pending.reset();
}

namespace {

// The line that is not what was expected, when it is not a whole line.
void damage_line(LogFile& log, LogRecord& record, LineResult result, Expect expect) {
    LogReader& in = *log.reader;
    if (result == LineResult::too_long)
        damage(log, record, in.current,
               "expected " + std::string(expected_text(expect, record.kind)) +
                   ", found a line longer than " + std::to_string(sizeof in.text - 1) +
                   " bytes beginning " + found_text(in));
    else if (result == LineResult::truncated)
        damage(log, record, in.current,
               "the file ends inside the line " + found_text(in) +
                   " (every line of a record ends with a line feed; the record was cut short)");
    else
        damage_expected(log, record, expected_text(expect, record.kind));
}

// A summary whose counts cannot be those of the delays above it is no
// summary of this record: a sender writes a delay for each datagram it
// sends, a receiver one for each datagram after the first (and its delay
// line at the first), and every datagram holds at least its NUL byte.
// Called with the bytes line just read.
void check_summary(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    if (record.damage) return;
    const std::uint64_t datagrams = *record.datagrams, bytes = *record.bytes;
    const bool sender = is_sender(record.kind);
    const std::uint64_t counted = sender ? record.delay_count
                                         : (record.delay_line ? record.delay_count + 1 : 0);
    std::uint64_t line = in.current;
    std::string fault;
    if (datagrams != counted) {
        line = in.current - 1;
        const std::string said = std::string(sender ? "'Datagrams Sent: " : "'Datagrams received: ") +
                                 std::to_string(datagrams) + "'";
        if (sender)
            fault = said + " disagrees with the " + std::to_string(record.delay_count) +
                    " delay values above it: the sender writes one for each datagram it sends";
        else if (!record.delay_line)
            fault = said + " disagrees with the record, which has no 'Delay times: ' line: the receiver "
                           "writes it when the first datagram arrives";
        else
            fault = said + " disagrees with the " + std::to_string(record.delay_count) +
                    " delay values above it: the receiver writes one for each datagram after the first, "
                    "so they count " + std::to_string(counted);
    } else if (bytes < datagrams) {
        fault = std::string(sender ? "'Bytes Sent: " : "'Bytes Received: ") + std::to_string(bytes) +
                "' is fewer bytes than the " + std::to_string(datagrams) +
                " datagrams: every datagram holds at least its NUL byte";
    }
    if (fault.empty()) return;
    record.damage = LogRecord::Damage{log.name + ":" + std::to_string(line) + ": " + fault, true};
}

// The file's first line, which must be a record header: a file that does
// not begin with one is no log, or not from its beginning, and nothing in
// it can be trusted to be a record.
NextRecord read_first_header(LogFile& log) {
    LogReader& in = *log.reader;
    LogKind kind = LogKind::server_download;
    const LineResult first = read_line(in);
    if (first == LineResult::end_of_file) return NextRecord::end;
    if (first == LineResult::read_error) {
        note_read_error(log);
        return NextRecord::failed;
    }
    if (first != LineResult::text || !header_kind(in.text, in.text_length, kind)) {
        log.error = log.name + ":1: expected " + expected_text(expect_header, kind) + ", found " +
                    (first == LineResult::too_long
                         ? "a line longer than " + std::to_string(sizeof in.text - 1) + " bytes beginning " +
                               found_text(in)
                         : found_text(in)) +
                    (first == LineResult::truncated ? " at the end of the file" : "");
        return NextRecord::failed;
    }
    in.pending = PendingHeader{kind, 1};
    return NextRecord::record;
}

// The record's delay line has begun: its values are read next. False (the
// record damaged) when it is not the line expected here.
bool take_delay_line(LogFile& log, LogRecord& record, Expect expect) {
    LogReader& in = *log.reader;
    const char* prefix = is_sender(record.kind) ? delay_prefix_sender : delay_prefix_receiver;
    if (expect != expect_delays || std::memcmp(in.text, prefix, delay_prefix_length) != 0) {
        damage_expected(log, record, expected_text(expect, record.kind));
        return false;
    }
    record.delay_line = LogRecord::DelayLine{offset(in), in.current};
    in.stage = stage_delays;
    return true;
}

// One whole line of a record's head, `expect` the one due; advances
// `expect`. False once the head is over: the summary follows (a receiver
// that got nothing), the next header came, or the record is damaged.
bool take_head_line(LogFile& log, LogRecord& record, Expect& expect) {
    LogReader& in = *log.reader;
    if (take_header(log)) return false;
    switch (expect) {
    case expect_address:
        if (!parse_address(log, record)) return false;
        expect = expect_begin;
        return true;
    case expect_begin:
        if (!parse_begin(log, record)) return false;
        expect = expect_delays;
        return true;
    default:
        // A receiving side that got no payload writes no delay line: the
        // summary's leading line feed leaves an empty line instead.
        if (is_sender(record.kind) || trimmed_length(in.text, in.text_length) != 0) {
            damage_expected(log, record, expected_text(expect_delays, record.kind));
            return false;
        }
        in.stage = stage_summary;
        in.expect = expect_elapsed;
        return false;
    }
}

// The head of a record whose header was read: the client's address (on a
// client's log), the begin time, up to the delay line.
NextRecord read_head(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    Expect expect = record.kind == LogKind::client_download || record.kind == LogKind::client_upload
                        ? expect_address
                        : expect_begin;
    for (;;) {
        const LineResult result = read_line(in);
        switch (result) {
        case LineResult::end_of_file:
            in.stage = stage_between;
            return NextRecord::record;
        case LineResult::read_error:
            note_read_error(log);
            return NextRecord::failed;
        case LineResult::too_long:
        case LineResult::truncated:
            damage_line(log, record, result, expect);
            return NextRecord::record;
        case LineResult::delays:
            take_delay_line(log, record, expect);
            return NextRecord::record;
        case LineResult::text:
            if (!take_head_line(log, record, expect)) return NextRecord::record;
            break;
        }
    }
}

}  // namespace

NextRecord next_record(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    record = LogRecord{};
    if (!log.error.empty()) return NextRecord::failed;
    if (in.replay_left) {
        log.error = log.name + ": records are read in order (internal error)";
        return NextRecord::failed;
    }
    if (in.stage == stage_start) {
        if (const NextRecord first = read_first_header(log); first != NextRecord::record) return first;
    } else if (in.stage != stage_between) {
        log.error = log.name + ": a record was left half read (internal error)";
        return NextRecord::failed;
    }
    if (!in.pending) return in.read_error != 0 ? (note_read_error(log), NextRecord::failed)
                                                 : NextRecord::end;
    record.kind = in.pending->kind;
    record.index = ++log.record_count;
    record.line = in.pending->line;
    in.pending.reset();
    in.stage = stage_head;
    if (log.kind && record.kind != *log.kind) {
        damage(log, record, record.line,
               std::string("found a ") + kind_text(record.kind) +
                   " record in a file whose records are " + kind_text(*log.kind) + " records");
        return NextRecord::record;
    }
    log.kind = record.kind;
    return read_head(log, record);
}

void finish_record(LogFile& log, LogRecord& record) {
    LogReader& in = *log.reader;
    std::uint32_t scratch[1024];
    while (in.stage == stage_delays) read_delays(log, record, scratch, sizeof scratch / sizeof *scratch);
    if (in.replay_left) {
        in.replay_left.reset();
        in.stage = stage_between;
        return;
    }
    while (in.stage == stage_summary) {
        const LineResult result = read_line(in);
        const Expect expect = static_cast<Expect>(in.expect);
        if (result == LineResult::end_of_file) {
            in.stage = stage_between;
            return;
        }
        if (result == LineResult::read_error) {
            note_read_error(log);
            return;
        }
        if (result != LineResult::text) {
            damage_line(log, record, result, expect);
            return;
        }
        if (take_header(log)) return;
        const bool sender = is_sender(record.kind);
        const char* expected = expected_text(expect, record.kind);
        switch (expect) {
        case expect_elapsed:
            if (!parse_counted_line(log, record, "Elapsed Time: ", " ms", expected, record.elapsed_ticks))
                return;
            in.expect = expect_datagrams;
            break;
        case expect_datagrams:
            if (!parse_counted_line(log, record, sender ? "Datagrams Sent: " : "Datagrams received: ",
                                    "", expected, record.datagrams))
                return;
            in.expect = expect_bytes;
            break;
        case expect_bytes:
            if (!parse_counted_line(log, record, sender ? "Bytes Sent: " : "Bytes Received: ", "",
                                    expected, record.bytes))
                return;
            check_summary(log, record);
            in.expect = expect_header;
            break;
        default:
            damage_expected(log, record, expected_text(expect_header, record.kind));
            return;
        }
    }
}

}  // namespace pulse::report
