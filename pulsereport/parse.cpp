// Reading the log records. The records are appended by runs that may have
// failed or been interrupted, so a record can stop anywhere, and the next
// run's header then follows, even on the same line as unfinished delays. A
// record in which something does not fit the layout is damaged: what was
// read before the fault is kept, the fault is named with its file and line,
// and reading goes on at the next header, so that one bad record never hides
// the others. Only a file that does not begin with a header, or cannot be
// read, is refused as a whole.
#include <cerrno>
#include <cstring>
#include <memory>

#include "report.h"

namespace pulse::report {

namespace {

constexpr char delay_prefix_sender[] = "Delay Times: ";
constexpr char delay_prefix_receiver[] = "Delay times: ";
constexpr std::size_t delay_prefix_length = sizeof delay_prefix_sender - 1;
// The largest year a calendar time can be rendered with (a 32-bit year).
constexpr std::uint64_t max_year = 2147483647;

enum Stage { stage_start, stage_head, stage_delays, stage_summary, stage_between };
enum Expect { expect_address, expect_begin, expect_delays, expect_elapsed, expect_datagrams,
              expect_bytes, expect_header };

std::FILE* source(const LogFile& log) {
    return log.spool != nullptr && !log.spooling ? log.spool : log.file;
}

bool refill(LogFile& log) {
    if (log.read_error != 0 || log.at_end) return false;
    log.base += log.length;
    log.pos = 0;
    log.length = std::fread(log.buffer, 1, sizeof log.buffer, source(log));
    if (log.length == 0) {
        if (std::ferror(source(log))) log.read_error = errno != 0 ? errno : EIO;
        log.at_end = true;
        return false;
    }
    if (log.spooling && std::fwrite(log.buffer, 1, log.length, log.spool) != log.length)
        log.read_error = errno != 0 ? errno : EIO;
    return log.read_error == 0;
}

inline int peek(LogFile& log) {
    if (log.pos == log.length && !refill(log)) return -1;
    return static_cast<unsigned char>(log.buffer[log.pos]);
}

inline int get(LogFile& log) {
    if (log.pos == log.length && !refill(log)) return -1;
    return static_cast<unsigned char>(log.buffer[log.pos++]);
}

std::uint64_t offset(const LogFile& log) { return log.base + log.pos; }

bool seek_to(std::FILE* file, std::uint64_t to) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<long long>(to), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(to), SEEK_SET) == 0;
#endif
}

long long tell(std::FILE* file) {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return static_cast<long long>(ftello(file));
#endif
}

enum class LineResult { text, delays, end_of_file, truncated, too_long, read_error };

// Reads one line into log.text without its CR LF (or LF). A line that
// begins like a delay line is returned as soon as the prefix is read: its
// values are read one by one, never held as text, because one line can
// carry millions of them.
LineResult read_line(LogFile& log) {
    log.current = log.line;
    log.line_offset = offset(log);
    log.text_length = 0;
    for (;;) {
        const int c = get(log);
        if (c < 0) {
            if (log.read_error != 0) return LineResult::read_error;
            return log.text_length == 0 ? LineResult::end_of_file : LineResult::truncated;
        }
        if (c == '\n') {
            ++log.line;
            if (log.text_length > 0 && log.text[log.text_length - 1] == '\r') --log.text_length;
            log.text[log.text_length] = '\0';
            return LineResult::text;
        }
        if (log.text_length == sizeof log.text - 1) return LineResult::too_long;
        log.text[log.text_length++] = static_cast<char>(c);
        if (log.text_length == delay_prefix_length &&
            (std::memcmp(log.text, delay_prefix_sender, delay_prefix_length) == 0 ||
             std::memcmp(log.text, delay_prefix_receiver, delay_prefix_length) == 0)) {
            log.text[log.text_length] = '\0';
            return LineResult::delays;
        }
    }
}

// The text quoted in an error message, with control bytes and anything
// outside ASCII escaped so that binary junk prints as something readable.
std::string quoted(const char* text, std::size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    const std::size_t shown = length < 60 ? length : 60;
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += '\'';
    if (shown < length) out += "...";
    return out;
}

std::size_t trimmed_length(const char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

bool equals(const char* text, std::size_t length, const char* literal) {
    return std::strlen(literal) == length && std::memcmp(text, literal, length) == 0;
}

bool starts_with(const char* text, std::size_t length, const char* literal) {
    const std::size_t n = std::strlen(literal);
    return length >= n && std::memcmp(text, literal, n) == 0;
}

bool header_kind(const char* text, std::size_t length, LogKind& kind) {
    length = trimmed_length(text, length);
    if (equals(text, length, "Downloading:")) kind = LogKind::server_download;
    else if (equals(text, length, "Uploading:")) kind = LogKind::server_upload;
    else if (equals(text, length, "Downloading")) kind = LogKind::client_download;
    else if (equals(text, length, "Uploading")) kind = LogKind::client_upload;
    else return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal counter at text[at], advancing `at`. Counters are 64-bit;
// a number past that cannot have been written and is an error, not a wrap.
enum class NumberResult { ok, missing, too_large };
NumberResult read_number(const char* text, std::size_t length, std::size_t& at,
                         std::uint64_t& value) {
    const std::size_t first = at;
    value = 0;
    while (at < length && is_digit(text[at])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) return NumberResult::too_large;
        value = value * 10 + digit;
        ++at;
    }
    return at == first ? NumberResult::missing : NumberResult::ok;
}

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


bool header_at_end(const char* text, std::size_t length, LogKind& kind) {
    length = trimmed_length(text, length);
    static const struct {
        const char* word;
        LogKind kind;
    } headers[] = {{"Downloading:", LogKind::server_download},
                   {"Uploading:", LogKind::server_upload},
                   {"Downloading", LogKind::client_download},
                   {"Uploading", LogKind::client_upload}};
    for (const auto& h : headers) {
        const std::size_t n = std::strlen(h.word);
        if (length >= n && std::memcmp(text + length - n, h.word, n) == 0) {
            kind = h.kind;
            return true;
        }
    }
    return false;
}

// Skips to the next record header: a line that ends with one of the four
// header texts, whatever came before it on that line (the digits of a
// record cut in the middle of a number, another run's bytes).
void resync(LogFile& log) {
    char window[16];
    std::size_t held = 0;
    log.stage = stage_between;
    log.pending = false;
    for (;;) {
        const int c = get(log);
        if (c < 0) return;
        if (c == '\n') {
            ++log.line;
            LogKind kind;
            std::size_t length = held;
            if (length > 0 && window[length - 1] == '\r') --length;
            if (header_at_end(window, length, kind)) {
                log.pending = true;
                log.pending_kind = kind;
                log.pending_line = log.line - 1;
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

// Notes what did not fit (the first fault only) and goes on at the next
// header. A record read again must read as it did the first time.
void damage(LogFile& log, LogRecord& record, std::uint64_t line, const std::string& what) {
    if (log.replay) {
        if (log.error.empty()) log.error = log.name + ": changed while it was read";
        log.stage = stage_between;
        log.pending = false;
        return;
    }
    if (!record.damaged) {
        record.damaged = true;
        record.damage = log.name + ":" + std::to_string(line) + ": " + what;
    }
    resync(log);
}

std::string found_text(const LogFile& log) { return quoted(log.text, log.text_length); }

void damage_expected(LogFile& log, LogRecord& record, const std::string& expected) {
    damage(log, record, log.current, "expected " + expected + ", found " + found_text(log));
}

// A summary line: `prefix`, a counter, then `suffix` and nothing else but
// the trailing spaces the receiving side writes. On a mismatch the record
// is damaged.
bool parse_counted_line(LogFile& log, LogRecord& record, const char* prefix, const char* suffix,
                        const char* expected, std::uint64_t& value) {
    const char* text = log.text;
    const std::size_t length = trimmed_length(text, log.text_length);
    std::size_t at = std::strlen(prefix);
    NumberResult result = NumberResult::missing;
    if (starts_with(text, length, prefix)) result = read_number(text, length, at, value);
    if (result == NumberResult::too_large) {
        damage(log, record, log.current,
               "the number in " + found_text(log) + " is larger than a 64-bit counter can hold");
        return false;
    }
    if (result != NumberResult::ok || !equals(text + at, length - at, suffix)) {
        damage_expected(log, record, expected);
        return false;
    }
    return true;
}

bool parse_address(LogFile& log, LogRecord& record) {
    static const char prefix[] = "Client IP address: ";
    const char* expected = "'Client IP address: ' and four numbers 0 to 255 separated by dots";
    const char* text = log.text;
    const std::size_t length = trimmed_length(text, log.text_length);
    bool ok = starts_with(text, length, prefix);
    std::size_t at = sizeof prefix - 1;
    for (int i = 0; i < 4 && ok; ++i) {
        if (i > 0) {
            ok = at < length && text[at] == '.';
            ++at;
        }
        const std::size_t first = at;
        std::uint64_t octet = 0;
        ok = ok && read_number(text, length, at, octet) == NumberResult::ok && at - first <= 3 &&
             octet <= 255;
        if (ok) record.client_address[i] = static_cast<unsigned char>(octet);
    }
    if (!ok || at != length) {
        damage_expected(log, record, expected);
        return false;
    }
    record.has_address = true;
    return true;
}

bool parse_begin(LogFile& log, LogRecord& record) {
    static const char prefix[] = "Beginning Time: ";
    const char* text = log.text;
    const std::size_t length = trimmed_length(text, log.text_length);
    // The prefix's own trailing space is gone when the time text is empty.
    if (equals(text, length, "Beginning Time:")) {
        record.has_begin = true;
        record.begin_time.clear();
        return true;
    }
    if (!starts_with(text, length, prefix) ||
        !is_time_text(text + sizeof prefix - 1, length - (sizeof prefix - 1))) {
        damage_expected(log, record,
                        "'Beginning Time: ' and a date and time like 'Sun Dec 13 15:40:53 2026' "
                        "(a year of at most 2147483647)");
        return false;
    }
    record.has_begin = true;
    record.begin_time.assign(text + sizeof prefix - 1, length - (sizeof prefix - 1));
    return true;
}

// The line just read is the next record's header: the current one ends.
bool take_header(LogFile& log) {
    LogKind kind;
    if (!header_kind(log.text, log.text_length, kind)) return false;
    log.pending = true;
    log.pending_kind = kind;
    log.pending_line = log.current;
    log.stage = stage_between;
    return true;
}

void note_read_error(LogFile& log) {
    if (log.error.empty())
        log.error = log.name + ":" + std::to_string(log.current) + ": cannot read: " +
                    std::strerror(log.read_error);
    log.stage = stage_between;
    log.pending = false;
}

// The line that is not what was expected, when it is not a whole line.
void damage_line(LogFile& log, LogRecord& record, LineResult result, Expect expect) {
    if (result == LineResult::too_long)
        damage(log, record, log.current,
               "expected " + std::string(expected_text(expect, record.kind)) +
                   ", found a line longer than " + std::to_string(sizeof log.text - 1) +
                   " bytes beginning " + found_text(log));
    else if (result == LineResult::truncated)
        damage(log, record, log.current,
               "the file ends inside the line " + found_text(log) +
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
    if (record.damaged) return;
    const bool sender = is_sender(record.kind);
    const std::uint64_t counted = sender ? record.delay_count
                                         : (record.has_delay_line ? record.delay_count + 1 : 0);
    std::uint64_t line = log.current;
    std::string fault;
    if (record.datagrams != counted) {
        line = log.current - 1;
        const std::string said = std::string(sender ? "'Datagrams Sent: " : "'Datagrams received: ") +
                                 std::to_string(record.datagrams) + "'";
        if (sender)
            fault = said + " disagrees with the " + std::to_string(record.delay_count) +
                    " delay values above it: the sender writes one for each datagram it sends";
        else if (!record.has_delay_line)
            fault = said + " disagrees with the record, which has no 'Delay times: ' line: the receiver "
                           "writes it when the first datagram arrives";
        else
            fault = said + " disagrees with the " + std::to_string(record.delay_count) +
                    " delay values above it: the receiver writes one for each datagram after the first, "
                    "so they count " + std::to_string(counted);
    } else if (record.bytes < record.datagrams) {
        fault = std::string(sender ? "'Bytes Sent: " : "'Bytes Received: ") + std::to_string(record.bytes) +
                "' is fewer bytes than the " + std::to_string(record.datagrams) +
                " datagrams: every datagram holds at least its NUL byte";
    }
    if (fault.empty()) return;
    record.damaged = record.summary_damaged = true;
    record.damage = log.name + ":" + std::to_string(line) + ": " + fault;
}

}  // namespace

bool open_log_stream(std::FILE* file, const std::string& name, LogFile& log) {
    log.name = name;
    log.file = file;
    const long long at = tell(file);
    if (at < 0 || !seek_to(file, static_cast<std::uint64_t>(at))) {
        // A pipe: what is read is kept in a temporary file, for going back.
        log.spool = std::tmpfile();
        if (log.spool == nullptr) {
            log.error = "Cannot read " + name +
                        ": it cannot seek, and a temporary copy cannot be made: " +
                        std::strerror(errno);
            return false;
        }
        log.spooling = true;
    } else {
        log.base = static_cast<std::uint64_t>(at);
    }
    return true;
}

bool open_log(const std::string& path, LogFile& log) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        log.name = path;
        log.error = "Cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    log.owned = true;
    return open_log_stream(file, path, log);
}

void close_log(LogFile& log) {
    if (log.owned && log.file != nullptr) std::fclose(log.file);
    if (log.spool != nullptr) std::fclose(log.spool);
    log.file = log.spool = nullptr;
}

NextRecord next_record(LogFile& log, LogRecord& record) {
    record = LogRecord{};
    if (!log.error.empty()) return NextRecord::failed;
    if (log.replay) {
        log.error = log.name + ": records are read in order (internal error)";
        return NextRecord::failed;
    }
    LogKind kind = LogKind::server_download;
    if (log.stage == stage_start) {
        const LineResult first = read_line(log);
        if (first == LineResult::end_of_file) return NextRecord::end;
        if (first == LineResult::read_error) {
            note_read_error(log);
            return NextRecord::failed;
        }
        if (first != LineResult::text || !header_kind(log.text, log.text_length, kind)) {
            // Not a log at all, or not from its beginning: nothing in it can
            // be trusted to be a record.
            log.error = log.name + ":1: expected " + expected_text(expect_header, kind) + ", found " +
                        (first == LineResult::too_long
                             ? "a line longer than " + std::to_string(sizeof log.text - 1) +
                                   " bytes beginning " + found_text(log)
                             : found_text(log)) +
                        (first == LineResult::truncated ? " at the end of the file" : "");
            return NextRecord::failed;
        }
        log.pending = true;
        log.pending_kind = kind;
        log.pending_line = 1;
    } else if (log.stage != stage_between) {
        log.error = log.name + ": a record was left half read (internal error)";
        return NextRecord::failed;
    }
    if (!log.pending) return log.read_error != 0 ? (note_read_error(log), NextRecord::failed)
                                                 : NextRecord::end;
    log.pending = false;
    record.kind = log.pending_kind;
    record.index = ++log.record_count;
    record.line = log.pending_line;
    log.stage = stage_head;
    if (log.has_kind && record.kind != log.kind) {
        damage(log, record, record.line,
               std::string("found a ") + kind_text(record.kind) +
                   " record in a file whose records are " + kind_text(log.kind) + " records");
        return NextRecord::record;
    }
    log.has_kind = true;
    log.kind = record.kind;
    Expect expect = record.kind == LogKind::client_download || record.kind == LogKind::client_upload
                        ? expect_address
                        : expect_begin;
    for (;;) {
        const LineResult result = read_line(log);
        switch (result) {
        case LineResult::end_of_file:
            log.stage = stage_between;
            return NextRecord::record;
        case LineResult::read_error:
            note_read_error(log);
            return NextRecord::failed;
        case LineResult::too_long:
        case LineResult::truncated:
            damage_line(log, record, result, expect);
            return NextRecord::record;
        case LineResult::delays: {
            const char* prefix = is_sender(record.kind) ? delay_prefix_sender : delay_prefix_receiver;
            if (expect != expect_delays || std::memcmp(log.text, prefix, delay_prefix_length) != 0) {
                damage_expected(log, record, expected_text(expect, record.kind));
                return NextRecord::record;
            }
            record.has_delay_line = true;
            record.delay_offset = offset(log);
            record.delay_line = log.current;
            log.stage = stage_delays;
            return NextRecord::record;
        }
        case LineResult::text:
            break;
        }
        if (take_header(log)) return NextRecord::record;
        switch (expect) {
        case expect_address:
            if (!parse_address(log, record)) return NextRecord::record;
            expect = expect_begin;
            break;
        case expect_begin:
            if (!parse_begin(log, record)) return NextRecord::record;
            expect = expect_delays;
            break;
        default:
            // A receiving side that got no payload writes no delay line: the
            // summary's leading line feed leaves an empty line instead.
            if (is_sender(record.kind) || trimmed_length(log.text, log.text_length) != 0) {
                damage_expected(log, record, expected_text(expect_delays, record.kind));
                return NextRecord::record;
            }
            log.stage = stage_summary;
            log.expect = expect_elapsed;
            return NextRecord::record;
        }
    }
}

std::size_t read_delays(LogFile& log, LogRecord& record, std::uint32_t* out, std::size_t room) {
    if (log.stage != stage_delays) return 0;
    if (log.replay) {
        if (log.replay_left == 0) {
            log.stage = stage_between;
            return 0;
        }
        if (room > log.replay_left) room = static_cast<std::size_t>(log.replay_left);
    }
    std::size_t n = 0;
    std::uint64_t sum = 0;
    while (n < room) {
        // A delay line can hold millions of values: while a whole value and
        // its space surely lie in the buffer, take them without the
        // per-byte refill checks. Anything unusual falls to the careful
        // path below, which reports it.
        while (log.length - log.pos >= 12 && n < room) {
            const char* first = log.buffer + log.pos;
            const char* p = first;
            std::uint64_t value = 0;
            while (p < first + 11 && static_cast<unsigned>(*p - '0') < 10)
                value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
            if (p == first || p - first > 10 || value > UINT32_MAX || *p != ' ') break;
            log.pos += static_cast<std::size_t>(p - first) + 1;
            out[n++] = static_cast<std::uint32_t>(value);
            sum += value;
        }
        if (n == room) break;
        int c = peek(log);
        const std::uint64_t number = record.delay_count + n + 1;
        if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            int digits = 0;
            do {
                get(log);
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (++digits > 10) break;
                c = peek(log);
            } while (c >= '0' && c <= '9');
            if (digits > 10 || value > UINT32_MAX) {
                damage(log, record, log.current,
                       "delay value " + std::to_string(number) +
                           " is larger than a 32-bit millisecond delay (at most 4294967295)");
                break;
            }
            if (c == ' ') {
                get(log);
                out[n++] = static_cast<std::uint32_t>(value);
                sum += value;
                continue;
            }
            if (c < 0 && log.read_error != 0) {
                note_read_error(log);
                break;
            }
            // The value may be only the first digits of what was measured:
            // it is left out.
            if (c < 0) {
                damage(log, record, log.current,
                       "the file ends inside delay value " + std::to_string(number) +
                           "; every delay value is followed by a space (the record was cut short)");
            } else {
                const char found = static_cast<char>(c);
                damage(log, record, log.current,
                       "delay value " + std::to_string(number) + " is cut short: " +
                           quoted(&found, 1) + " follows its digits, not a space");
            }
            break;
        }
        if (c < 0) {
            if (log.read_error != 0) note_read_error(log);
            log.stage = stage_between;
            break;
        }
        if (log.replay) {
            damage(log, record, log.current, "");
            break;
        }
        if (c == '\n' || c == '\r') {
            get(log);
            if (c == '\r' && peek(log) != '\n') {
                damage(log, record, log.current,
                       "expected a line feed after the carriage return that ends the delay line");
                break;
            }
            if (c == '\r') get(log);
            ++log.line;
            log.stage = stage_summary;
            log.expect = expect_elapsed;
            break;
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            // The run stopped after its last delay and the next run's
            // header follows on the same line.
            const std::uint64_t values = record.delay_count + n;
            const LineResult result = read_line(log);
            if (result == LineResult::text && take_header(log)) break;
            if (result == LineResult::read_error) {
                note_read_error(log);
                break;
            }
            damage(log, record, log.current,
                   "expected a delay value (digits and a space) or the line end after " +
                       std::to_string(values) + " delay values, found " + found_text(log));
            break;
        }
        const char found = static_cast<char>(c);
        damage(log, record, log.current,
               "expected a delay value (digits and a space) or the line end, found " +
                   quoted(&found, 1) + " after " + std::to_string(record.delay_count + n) +
                   " delay values");
        break;
    }
    if (n > 0) {
        if (record.delay_count == 0) record.first_delay = out[0];
        record.delay_count += n;
        record.delay_sum += sum;
        if (log.replay) log.replay_left -= n;
    }
    return n;
}

void finish_record(LogFile& log, LogRecord& record) {
    std::uint32_t scratch[1024];
    while (log.stage == stage_delays) read_delays(log, record, scratch, sizeof scratch / sizeof *scratch);
    if (log.replay) {
        log.replay = false;
        log.stage = stage_between;
        return;
    }
    while (log.stage == stage_summary) {
        const LineResult result = read_line(log);
        const Expect expect = static_cast<Expect>(log.expect);
        if (result == LineResult::end_of_file) {
            log.stage = stage_between;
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
            record.has_elapsed = true;
            log.expect = expect_datagrams;
            break;
        case expect_datagrams:
            if (!parse_counted_line(log, record, sender ? "Datagrams Sent: " : "Datagrams received: ",
                                    "", expected, record.datagrams))
                return;
            record.has_datagrams = true;
            log.expect = expect_bytes;
            break;
        case expect_bytes:
            if (!parse_counted_line(log, record, sender ? "Bytes Sent: " : "Bytes Received: ", "",
                                    expected, record.bytes))
                return;
            record.has_bytes = true;
            check_summary(log, record);
            log.expect = expect_header;
            break;
        default:
            damage_expected(log, record, expected_text(expect_header, record.kind));
            return;
        }
    }
}

bool reread_delays(LogFile& log, const LogRecord& record) {
    if (!log.error.empty()) return false;
    if (log.spooling) {
        // Everything still to come goes to the copy first: from here on the
        // copy is the file.
        while (refill(log)) {
        }
        if (log.read_error != 0 || std::fflush(log.spool) != 0) {
            log.error = log.name + ": cannot keep a copy of the input: " +
                        std::strerror(log.read_error != 0 ? log.read_error : errno);
            return false;
        }
        log.spooling = false;
    }
    if (!seek_to(source(log), record.delay_offset)) {
        log.error = log.name + ": cannot go back to record " + std::to_string(record.index) + ": " +
                    std::strerror(errno);
        return false;
    }
    log.base = record.delay_offset;
    log.pos = log.length = 0;
    log.at_end = false;
    log.line = log.current = record.delay_line;
    log.pending = false;
    log.replay = true;
    log.replay_left = record.delay_count;
    log.stage = record.has_delay_line ? stage_delays : stage_between;
    return true;
}

bool read_log_stream(std::FILE* file, const std::string& name, std::int64_t which, bool list,
                     LogScan& scan) {
    scan = LogScan{};
    scan.path = name;
    const std::unique_ptr<LogFile> owned = std::make_unique<LogFile>();  // 64 KiB: off the stack
    LogFile& log = *owned;
    if (!open_log_stream(file, name, log)) {
        scan.error = log.error;
        close_log(log);
        return false;
    }
    std::vector<LogRecord> records;
    LogRecord record;
    NextRecord next;
    std::uint32_t buffer[1024];
    while ((next = next_record(log, record)) == NextRecord::record) {
        if (which > 0 && record.index == static_cast<std::uint64_t>(which)) {
            std::size_t n;
            while ((n = read_delays(log, record, buffer, sizeof buffer / sizeof *buffer)) > 0)
                record.delays.insert(record.delays.end(), buffer, buffer + n);
            scan.chosen = record;
            scan.found = true;
        }
        finish_record(log, record);
        if (scan.found && scan.chosen.index == record.index) {
            std::vector<std::uint32_t> delays = std::move(scan.chosen.delays);
            scan.chosen = record;
            scan.chosen.delays = std::move(delays);
        }
        record.delays.clear();
        records.push_back(record);
    }
    scan.has_kind = log.has_kind;
    scan.kind = log.kind;
    scan.record_count = log.record_count;
    bool ok = next == NextRecord::end;
    if (!ok) scan.error = log.error;
    if (ok && scan.record_count == 0) {
        scan.error = name + ": holds no record (the file is empty)";
        ok = false;
    }
    if (ok && which != 0) {
        const std::uint64_t wanted =
            which > 0 ? static_cast<std::uint64_t>(which)
                      : (static_cast<std::uint64_t>(-which) <= scan.record_count
                             ? scan.record_count - static_cast<std::uint64_t>(-which) + 1
                             : 0);
        if (wanted == 0 || wanted > scan.record_count) {
            scan.error = name + ": holds " + std::to_string(scan.record_count) +
                         (scan.record_count == 1 ? " record" : " records") + "; there is no record " +
                         std::to_string(which);
            ok = false;
        } else if (!scan.found) {
            LogRecord again = records[wanted - 1];
            LogRecord counted;
            ok = reread_delays(log, again);
            std::size_t n;
            while (ok && (n = read_delays(log, counted, buffer, sizeof buffer / sizeof *buffer)) > 0)
                again.delays.insert(again.delays.end(), buffer, buffer + n);
            if (ok && log.error.empty()) {
                scan.chosen = std::move(again);
                scan.found = true;
            } else {
                scan.error = log.error;
                ok = false;
            }
        }
    }
    if (list) scan.listing = std::move(records);
    close_log(log);
    return ok;
}

bool read_log(const std::string& path, std::int64_t which, bool list, LogScan& scan) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        scan = LogScan{};
        scan.path = path;
        scan.error = "Cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = read_log_stream(file, path, which, list, scan);
    std::fclose(file);
    return ok;
}

Direction direction_of(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::client_download ? Direction::download
                                                                                : Direction::upload;
}

bool is_sender(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::client_upload;
}

const char* direction_name(Direction direction) {
    return direction == Direction::download ? "download" : "upload";
}

const char* program_name(LogKind kind) {
    return kind == LogKind::server_download || kind == LogKind::server_upload ? "pulsehub"
                                                                              : "pulsetap";
}

const char* role_name(LogKind kind) { return is_sender(kind) ? "sender" : "receiver"; }

const char* default_log_name(LogKind kind) {
    switch (kind) {
    case LogKind::server_download: return "serverlogdown.txt";
    case LogKind::server_upload: return "serverlogup.txt";
    case LogKind::client_download: return "clientlogdown.txt";
    case LogKind::client_upload: return "clientlogup.txt";
    }
    return "";
}

}  // namespace pulse::report
