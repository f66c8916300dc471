// Reading the log records: the buffered input and the pieces of the
// layout. The input is read forward through one fixed buffer, so that a
// file of any size costs the same memory; a stream that cannot seek is
// copied aside while it is read, so that a record can be read again.
#include <cerrno>
#include <cstring>
#include <memory>

#include "parse_reader.h"

namespace pulse::report {

// Supplies the input under the log parser: one 64 KiB buffer, refilled either from the input
// itself or, for a stream that cannot seek, from the input while every block is also appended to a
// temporary copy. It also provides line reading that stops early at a delay prefix, and the text
// helpers (quoting, trimming, literal and header matching, 64-bit counters) that the record
// readers share. open_log or open_log_stream must run first, since they choose between seeking the
// file and spooling it. refill keeps base so that base + pos is always a byte offset that seek_to
// can return to later. close_log releases both streams.
std::FILE* source(const LogReader& in) {
    return in.spool != nullptr && !in.spooling ? in.spool : in.file;
}

// Adding the old length to base before reading keeps base + pos a file offset: after a first fill
// of 65536 bytes, the next buffer starts at base 65536. An empty read sets at_end, and a stream
// error is kept in read_error (EIO when errno is 0); either one makes every later call return
// false at once.
bool refill(LogReader& in) {
    if (in.read_error != 0 || in.at_end) return false;
    in.base += in.length;
    in.pos = 0;
    in.length = std::fread(in.buffer, 1, sizeof in.buffer, source(in));
    if (in.length == 0) {
        if (std::ferror(source(in))) in.read_error = errno != 0 ? errno : EIO;
        in.at_end = true;
        return false;
    }
    // While spooling, each block is written to the copy before it is parsed, so the copy holds
    // every byte read so far; a short write counts as a read error.
    if (in.spooling && std::fwrite(in.buffer, 1, in.length, in.spool) != in.length)
        in.read_error = errno != 0 ? errno : EIO;
    return in.read_error == 0;
}

bool seek_to(std::FILE* file, std::uint64_t to) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<long long>(to), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(to), SEEK_SET) == 0;
#endif
}

namespace {

long long tell(std::FILE* file) {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return static_cast<long long>(ftello(file));
#endif
}

}  // namespace

// current and line_offset are set before any byte is read, so messages name the line this text
// starts on. CR LF loses its CR. A last line without LF is truncated, and a read error takes
// precedence over both. text keeps at most 511 bytes; the 512th byte gives too_long, with that
// byte consumed and the rest of the line unread.
LineResult read_line(LogReader& in) {
    in.current = in.line;
    in.line_offset = offset(in);
    in.text_length = 0;
    for (;;) {
        const int c = get(in);
        if (c < 0) {
            if (in.read_error != 0) return LineResult::read_error;
            return in.text_length == 0 ? LineResult::end_of_file : LineResult::truncated;
        }
        if (c == '\n') {
            ++in.line;
            if (in.text_length > 0 && in.text[in.text_length - 1] == '\r') --in.text_length;
            in.text[in.text_length] = '\0';
            return LineResult::text;
        }
        if (in.text_length == sizeof in.text - 1) return LineResult::too_long;
        in.text[in.text_length++] = static_cast<char>(c);
        // Checked only when exactly 13 bytes are in, so a delay line returns right after its
        // prefix with its values still unread; line is not advanced because the line has not
        // ended.
        if (in.text_length == delay_prefix_length &&
            (std::memcmp(in.text, delay_prefix_sender, delay_prefix_length) == 0 ||
             std::memcmp(in.text, delay_prefix_receiver, delay_prefix_length) == 0)) {
            in.text[in.text_length] = '\0';
            return LineResult::delays;
        }
    }
}

// At most 60 bytes are shown, with "..." after them when more were given. Backslash and quote are
// escaped so that the closing quote stays unambiguous; other bytes outside printable ASCII become
// \xNN, so byte 0xC3 shows as \xc3.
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

// Only trailing spaces are ignored, and the colon separates the server's header from the client's:
// "Uploading:" is server_upload, "Uploading" client_upload.
bool header_kind(const char* text, std::size_t length, LogKind& kind) {
    length = trimmed_length(text, length);
    if (equals(text, length, "Downloading:")) kind = LogKind::server_download;
    else if (equals(text, length, "Uploading:")) kind = LogKind::server_upload;
    else if (equals(text, length, "Downloading")) kind = LogKind::client_download;
    else if (equals(text, length, "Uploading")) kind = LogKind::client_upload;
    else return false;
    return true;
}

// Overflow is caught before the multiply: with value 1844674407370955161 and a next digit of 6,
// (UINT64_MAX - 6) / 10 is 1844674407370955160, so too_large is returned with at on that digit.
// missing leaves at unchanged.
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

// Any text may precede the word, so "12 7 Uploading:" gives server_upload, while a header word
// elsewhere in the line does not count.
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

std::string found_text(const LogReader& in) { return quoted(in.text, in.text_length); }

// The reader's buffer is 64 KiB: it lives on the heap, wherever the file
// itself is kept.
LogFile::LogFile() : reader(std::make_unique<LogReader>()) {}
LogFile::~LogFile() = default;

// The stream is probed by telling and then seeking to where it already stands; if either fails, it
// is treated as unseekable and spooled. Otherwise base starts at that position, so offsets stay
// file offsets even for a stream opened part way through.
bool open_log_stream(std::FILE* file, const std::string& name, LogFile& log) {
    LogReader& in = *log.reader;
    log.name = name;
    in.file = file;
    const long long at = tell(file);
    if (at < 0 || !seek_to(file, static_cast<std::uint64_t>(at))) {
        // A pipe: what is read is kept in a temporary file, for going back.
        in.spool = std::tmpfile();
        if (in.spool == nullptr) {
            log.error = "Cannot read " + name +
                        ": it cannot seek, and a temporary copy cannot be made: " +
                        std::strerror(errno);
            return false;
        }
        // base stays 0 here: offsets count from the first byte read, which is also the first byte
        // of the copy they will later seek in.
        in.spooling = true;
    } else {
        in.base = static_cast<std::uint64_t>(at);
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
    log.reader->owned = true;
    return open_log_stream(file, path, log);
}

// Both pointers are cleared afterwards, so a second call closes nothing; closing the tmpfile copy
// removes it.
void close_log(LogFile& log) {
    LogReader& in = *log.reader;
    if (in.owned && in.file != nullptr) std::fclose(in.file);
    if (in.spool != nullptr) std::fclose(in.spool);
    in.file = in.spool = nullptr;
}

}  // namespace pulse::report
