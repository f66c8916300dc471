// Reading the log records. The records are appended by runs that may have
// failed or been interrupted, so a record can stop anywhere, and the next
// run's header then follows at once, even on the same line as unfinished
// delays. Anything else that does not fit the layout is reported with its
// file and line rather than guessed at: a wrong figure is worse than none.
#include <cerrno>
#include <cstring>
#include <memory>

#include "report.h"

namespace {

constexpr char delay_prefix_sender[] = "Delay Times: ";
constexpr char delay_prefix_receiver[] = "Delay times: ";
constexpr std::size_t delay_prefix_length = sizeof delay_prefix_sender - 1;

// A forward reader over a file with one fixed buffer, so that a file of any
// size costs the same memory; it knows its byte offset for going back to
// where a record began.
struct Reader {
    std::FILE* file = nullptr;
    std::uint64_t base = 0;  // file offset of buffer[0]
    std::size_t pos = 0;
    std::size_t length = 0;
    int error = 0;
    char buffer[1 << 16];
};

bool refill(Reader& in) {
    if (in.error != 0) return false;
    in.base += in.length;
    in.pos = 0;
    in.length = std::fread(in.buffer, 1, sizeof in.buffer, in.file);
    if (in.length == 0 && std::ferror(in.file)) in.error = errno != 0 ? errno : EIO;
    return in.length != 0;
}

inline int peek(Reader& in) {
    if (in.pos == in.length && !refill(in)) return -1;
    return static_cast<unsigned char>(in.buffer[in.pos]);
}

inline int get(Reader& in) {
    if (in.pos == in.length && !refill(in)) return -1;
    return static_cast<unsigned char>(in.buffer[in.pos++]);
}

std::uint64_t offset(const Reader& in) { return in.base + in.pos; }

bool seek(Reader& in, std::uint64_t to) {
#ifdef _WIN32
    const int failed = _fseeki64(in.file, static_cast<long long>(to), SEEK_SET);
#else
    const int failed = fseeko(in.file, static_cast<off_t>(to), SEEK_SET);
#endif
    if (failed != 0) {
        in.error = errno != 0 ? errno : EIO;
        return false;
    }
    in.base = to;
    in.pos = in.length = 0;
    return true;
}

enum class LineResult { text, delays, end_of_file, truncated, too_long, read_error };
enum class DelayEnd { line_end, end_of_file, text_follows, failed };
enum class Expect { header, address, begin, delays, elapsed, datagrams, bytes };

struct Parser {
    Reader* in = nullptr;
    const std::string* name = nullptr;
    std::uint64_t line = 1;      // line being read next
    std::uint64_t current = 1;   // line of the text just read
    std::uint64_t line_offset = 0;
    char text[512];
    std::size_t text_length = 0;
    std::string error;
};

// Reads one line into parser.text without its CR LF (or LF). A line that
// begins like a delay line is returned as soon as the prefix is read: its
// values are read one by one, never held as text, because one line can
// carry millions of them.
LineResult read_line(Parser& parser) {
    Reader& in = *parser.in;
    parser.current = parser.line;
    parser.line_offset = offset(in);
    parser.text_length = 0;
    for (;;) {
        const int c = get(in);
        if (c < 0) {
            if (in.error != 0) return LineResult::read_error;
            return parser.text_length == 0 ? LineResult::end_of_file : LineResult::truncated;
        }
        if (c == '\n') {
            ++parser.line;
            if (parser.text_length > 0 && parser.text[parser.text_length - 1] == '\r')
                --parser.text_length;
            parser.text[parser.text_length] = '\0';
            return LineResult::text;
        }
        if (parser.text_length == sizeof parser.text - 1) return LineResult::too_long;
        parser.text[parser.text_length++] = static_cast<char>(c);
        if (parser.text_length == delay_prefix_length &&
            (std::memcmp(parser.text, delay_prefix_sender, delay_prefix_length) == 0 ||
             std::memcmp(parser.text, delay_prefix_receiver, delay_prefix_length) == 0)) {
            parser.text[parser.text_length] = '\0';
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

bool fail(Parser& parser, std::uint64_t line, const std::string& what) {
    parser.error = *parser.name + ":" + std::to_string(line) + ": " + what;
    return false;
}

bool fail_expected(Parser& parser, const std::string& expected) {
    return fail(parser, parser.current,
                "expected " + expected + ", found " + quoted(parser.text, parser.text_length));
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

// A summary line: `prefix`, a counter, then `suffix` and nothing else but
// the trailing spaces the receiving side writes.
bool parse_counted_line(Parser& parser, const char* prefix, const char* suffix,
                        const char* expected, std::uint64_t& value) {
    const char* text = parser.text;
    const std::size_t length = trimmed_length(text, parser.text_length);
    if (!starts_with(text, length, prefix)) return fail_expected(parser, expected);
    std::size_t at = std::strlen(prefix);
    switch (read_number(text, length, at, value)) {
    case NumberResult::missing:
        return fail_expected(parser, expected);
    case NumberResult::too_large:
        return fail(parser, parser.current,
                    "the number in " + quoted(text, parser.text_length) +
                        " is larger than a 64-bit counter can hold");
    case NumberResult::ok:
        break;
    }
    if (!equals(text + at, length - at, suffix)) return fail_expected(parser, expected);
    return true;
}

bool parse_address(Parser& parser, LogRecord& record) {
    static const char prefix[] = "Client IP address: ";
    const char* expected = "'Client IP address: ' and four numbers 0 to 255 separated by dots";
    const char* text = parser.text;
    const std::size_t length = trimmed_length(text, parser.text_length);
    if (!starts_with(text, length, prefix)) return fail_expected(parser, expected);
    std::size_t at = sizeof prefix - 1;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= length || text[at] != '.') return fail_expected(parser, expected);
            ++at;
        }
        const std::size_t first = at;
        std::uint64_t octet = 0;
        if (read_number(text, length, at, octet) != NumberResult::ok || at - first > 3 ||
            octet > 255)
            return fail_expected(parser, expected);
        record.client_address[i] = static_cast<unsigned char>(octet);
    }
    if (at != length) return fail_expected(parser, expected);
    record.has_address = true;
    return true;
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
    bool year_ok = true;
    for (std::size_t i = 20; i < length; ++i) year_ok = year_ok && is_digit(t[i]);
    return day_ok && month_ok && t[3] == ' ' && t[7] == ' ' && day_of_month_ok && t[10] == ' ' &&
           clock_ok && t[19] == ' ' && year_ok;
}

bool parse_begin(Parser& parser, LogRecord& record) {
    static const char prefix[] = "Beginning Time: ";
    const char* expected = "'Beginning Time: ' and a date and time like 'Sun Dec 13 15:40:53 2026'";
    const char* text = parser.text;
    const std::size_t length = trimmed_length(text, parser.text_length);
    // The prefix's own trailing space is gone when the time text is empty.
    if (equals(text, length, "Beginning Time:")) {
        record.has_begin = true;
        record.begin_time.clear();
        return true;
    }
    if (!starts_with(text, length, prefix)) return fail_expected(parser, expected);
    const char* time_text = text + sizeof prefix - 1;
    const std::size_t time_length = length - (sizeof prefix - 1);
    if (!is_time_text(time_text, time_length)) return fail_expected(parser, expected);
    record.has_begin = true;
    record.begin_time.assign(time_text, time_length);
    return true;
}

// Reads the delay values after the prefix: each is decimal digits and one
// space. Stops at the line end, at the end of the file (an unfinished
// record), or before a letter (the next run's header on the same line).
DelayEnd read_delays(Parser& parser, LogRecord& record, bool keep) {
    Reader& in = *parser.in;
    for (;;) {
        int c = peek(in);
        if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            int digits = 0;
            do {
                get(in);
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (++digits > 10) break;
                c = peek(in);
            } while (c >= '0' && c <= '9');
            if (digits > 10 || value > UINT32_MAX) {
                fail(parser, parser.current,
                     "delay value " + std::to_string(record.delay_count + 1) +
                         " is larger than a 32-bit millisecond delay (at most 4294967295)");
                return DelayEnd::failed;
            }
            c = get(in);
            if (c != ' ') {
                if (c < 0 && in.error == 0) {
                    fail(parser, parser.current,
                         "the file ends inside delay value " +
                             std::to_string(record.delay_count + 1) +
                             "; every delay value is followed by a space (truncated file?)");
                } else if (c >= 0) {
                    const char found = static_cast<char>(c);
                    fail(parser, parser.current,
                         "expected a space after delay value " +
                             std::to_string(record.delay_count + 1) + ", found " +
                             quoted(&found, 1));
                }
                return DelayEnd::failed;
            }
            ++record.delay_count;
            if (keep) record.delays.push_back(static_cast<std::uint32_t>(value));
            continue;
        }
        if (c < 0) return in.error != 0 ? DelayEnd::failed : DelayEnd::end_of_file;
        if (c == '\n' || c == '\r') {
            get(in);
            if (c == '\r' && get(in) != '\n') {
                fail(parser, parser.current,
                     "expected a line feed after the carriage return that ends the delay line");
                return DelayEnd::failed;
            }
            ++parser.line;
            return DelayEnd::line_end;
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return DelayEnd::text_follows;
        const char found = static_cast<char>(c);
        fail(parser, parser.current,
             "expected a delay value (digits and a space) or the line end, found " +
                 quoted(&found, 1) + " after " + std::to_string(record.delay_count) +
                 " delay values");
        return DelayEnd::failed;
    }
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
    case Expect::header:
        return "a record header ('Downloading: ', 'Uploading:', 'Downloading' or 'Uploading')";
    case Expect::address: return "'Client IP address: ' and the client's address";
    case Expect::begin: return "'Beginning Time: ' and a date and time";
    case Expect::delays:
        return sender ? "'Delay Times: ' and the delay values"
                      : "'Delay times: ' and the delay values, or an empty line";
    case Expect::elapsed: return sender ? "'Elapsed Time: <ms> ms'" : "'Elapsed Time: <ms> ms '";
    case Expect::datagrams: return sender ? "'Datagrams Sent: <count>'" : "'Datagrams received: <count> '";
    case Expect::bytes: return sender ? "'Bytes Sent: <count>'" : "'Bytes Received: <count> '";
    }
    return "";
}

// Where a record began, to read it again with its delays.
struct RecordStart {
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
};

struct Pass {
    bool single = false;         // read one record from the current position, then stop
    std::uint64_t keep = 0;      // index of the record whose delays are kept
    std::uint64_t ring_size = 0; // remember where the last ring_size records began
    std::vector<RecordStart> ring;
    bool list = false;
};

// Reads records until the end of the file (or, for a single pass, until
// the record that began at the current position ends).
bool parse_records(Parser& parser, Pass& pass, LogScan& scan) {
    Expect expect = Expect::header;
    LogRecord record;
    bool in_record = false;
    bool have_line = false;  // the text of parser.text is a header still to be handled
    LineResult result = LineResult::text;

    const auto end_record = [&]() {
        if (!in_record) return;
        in_record = false;
        if (pass.list) {
            scan.listing.push_back(record);
            scan.listing.back().delays.clear();
        }
        if (record.index == pass.keep) {
            scan.chosen = std::move(record);
            scan.found = true;
        }
        record = LogRecord{};
    };

    for (;;) {
        if (!have_line) result = read_line(parser);
        have_line = false;
        switch (result) {
        case LineResult::end_of_file:
            end_record();
            return true;
        case LineResult::read_error:
            return fail(parser, parser.current,
                        std::string("cannot read: ") + std::strerror(parser.in->error));
        case LineResult::too_long:
            return fail(parser, parser.current,
                        "expected " + std::string(expected_text(expect, record.kind)) +
                            ", found a line longer than " +
                            std::to_string(sizeof parser.text - 1) + " bytes beginning " +
                            quoted(parser.text, parser.text_length));
        case LineResult::truncated:
            return fail(parser, parser.current,
                        "the file ends inside the line " +
                            quoted(parser.text, parser.text_length) +
                            " (every line of a record ends with a line feed; truncated file?)");
        case LineResult::delays: {
            if (expect != Expect::delays) return fail_expected(parser, expected_text(expect, record.kind));
            const char* prefix = is_sender(record.kind) ? delay_prefix_sender : delay_prefix_receiver;
            if (std::memcmp(parser.text, prefix, delay_prefix_length) != 0)
                return fail_expected(parser, expected_text(expect, record.kind));
            record.has_delay_line = true;
            const bool keep = record.index == pass.keep;
            switch (read_delays(parser, record, keep)) {
            case DelayEnd::failed:
                if (parser.in->error != 0)
                    return fail(parser, parser.current,
                                std::string("cannot read: ") + std::strerror(parser.in->error));
                return false;
            case DelayEnd::end_of_file:
                end_record();
                return true;
            case DelayEnd::line_end:
                expect = Expect::elapsed;
                continue;
            case DelayEnd::text_follows: {
                // The run stopped after its last delay and the next run's
                // header follows on the same line.
                const std::uint64_t values = record.delay_count;
                result = read_line(parser);
                LogKind kind;
                if (result != LineResult::text || !header_kind(parser.text, parser.text_length, kind))
                    return fail(parser, parser.current,
                                "expected a delay value (digits and a space) or the line end after " +
                                    std::to_string(values) + " delay values, found " +
                                    quoted(parser.text, parser.text_length));
                have_line = true;
                continue;
            }
            }
            continue;
        }
        case LineResult::text:
            break;
        }

        LogKind kind;
        if (header_kind(parser.text, parser.text_length, kind)) {
            if (pass.single && in_record) {
                end_record();
                return true;
            }
            end_record();
            if (scan.has_kind && kind != scan.kind)
                return fail(parser, parser.current,
                            std::string("found a ") + kind_text(kind) +
                                " record in a file whose records are " + kind_text(scan.kind) +
                                " records");
            if (!scan.has_kind) {
                scan.has_kind = true;
                scan.kind = kind;
            }
            record.kind = kind;
            record.index = pass.single ? pass.keep : ++scan.record_count;
            record.line = parser.current;
            in_record = true;
            if (pass.ring_size > 0) {
                const RecordStart start{parser.line_offset, parser.current};
                if (pass.ring.size() < pass.ring_size) pass.ring.push_back(start);
                else pass.ring[(record.index - 1) % pass.ring_size] = start;
            }
            expect = (kind == LogKind::client_download || kind == LogKind::client_upload)
                         ? Expect::address
                         : Expect::begin;
            continue;
        }

        const bool sender = is_sender(record.kind);
        switch (expect) {
        case Expect::header:
            return fail_expected(parser, expected_text(expect, record.kind));
        case Expect::address:
            if (!parse_address(parser, record)) return false;
            expect = Expect::begin;
            break;
        case Expect::begin:
            if (!parse_begin(parser, record)) return false;
            expect = Expect::delays;
            break;
        case Expect::delays:
            // A receiving side that got no payload writes no delay line: the
            // summary's leading line feed leaves an empty line instead.
            if (sender || trimmed_length(parser.text, parser.text_length) != 0)
                return fail_expected(parser, expected_text(expect, record.kind));
            expect = Expect::elapsed;
            break;
        case Expect::elapsed:
            if (!parse_counted_line(parser, "Elapsed Time: ", " ms", expected_text(expect, record.kind),
                                    record.elapsed_ms))
                return false;
            record.has_elapsed = true;
            expect = Expect::datagrams;
            break;
        case Expect::datagrams:
            if (!parse_counted_line(parser, sender ? "Datagrams Sent: " : "Datagrams received: ", "",
                                    expected_text(expect, record.kind), record.datagrams))
                return false;
            record.has_datagrams = true;
            expect = Expect::bytes;
            break;
        case Expect::bytes:
            if (!parse_counted_line(parser, sender ? "Bytes Sent: " : "Bytes Received: ", "",
                                    expected_text(expect, record.kind), record.bytes))
                return false;
            record.has_bytes = true;
            expect = Expect::header;
            if (pass.single) {
                end_record();
                return true;
            }
            break;
        }
    }
}

}  // namespace

bool read_log_stream(std::FILE* file, const std::string& name, std::int64_t which, bool list,
                     LogScan& scan) {
    scan = LogScan{};
    scan.path = name;
    const std::unique_ptr<Reader> reader = std::make_unique<Reader>();  // 64 KiB: off the stack
    Reader& in = *reader;
    in.file = file;
    Parser parser;
    parser.in = &in;
    parser.name = &name;

    Pass pass;
    pass.list = list;
    if (which > 0) pass.keep = static_cast<std::uint64_t>(which);
    else if (which < 0) pass.ring_size = static_cast<std::uint64_t>(-(which + 1)) + 1;
    if (!parse_records(parser, pass, scan)) {
        scan.error = parser.error;
        return false;
    }
    if (scan.record_count == 0) {
        scan.error = name + ": holds no record (the file is empty)";
        return false;
    }
    if (which == 0) return true;
    const std::uint64_t wanted =
        which > 0 ? static_cast<std::uint64_t>(which)
                  : (pass.ring_size <= scan.record_count ? scan.record_count - pass.ring_size + 1 : 0);
    if (wanted == 0 || wanted > scan.record_count) {
        scan.error = name + ": holds " + std::to_string(scan.record_count) +
                     (scan.record_count == 1 ? " record" : " records") + "; there is no record " +
                     std::to_string(which);
        return false;
    }
    if (!scan.found) {
        const RecordStart start = pass.ring[(wanted - 1) % pass.ring_size];
        if (!seek(in, start.offset)) {
            scan.error = name + ": cannot go back to record " + std::to_string(wanted) + ": " +
                         std::strerror(in.error);
            return false;
        }
        Pass again;
        again.single = true;
        again.keep = wanted;
        parser.line = start.line;
        LogScan second;
        second.has_kind = true;
        second.kind = scan.kind;
        if (!parse_records(parser, again, second) || !second.found) {
            scan.error = parser.error.empty() ? name + ": record " + std::to_string(wanted) +
                                                    " changed while it was read"
                                              : parser.error;
            return false;
        }
        scan.chosen = std::move(second.chosen);
        scan.found = true;
    }
    return true;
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
