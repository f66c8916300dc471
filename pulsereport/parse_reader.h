// The log reader's own side, shared by the parse files only: the buffered
// input, where the reader stands within a record, and the pieces of the
// layout (lines, numbers, headers) that the record, delay and scan readers
// all take apart the same way.
#ifndef PULSEREPORT_PARSE_READER_H
#define PULSEREPORT_PARSE_READER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "parse.h"

namespace pulse::report {

inline constexpr char delay_prefix_sender[] = "Delay Times: ";
inline constexpr char delay_prefix_receiver[] = "Delay times: ";
inline constexpr std::size_t delay_prefix_length = sizeof delay_prefix_sender - 1;

enum Stage { stage_start, stage_head, stage_delays, stage_summary, stage_between };
enum Expect { expect_address, expect_begin, expect_delays, expect_elapsed, expect_datagrams,
              expect_bytes, expect_header };

// A record header, read before its record is: the line that ends the one
// before tells where the next begins.
struct PendingHeader {
    LogKind kind = LogKind::server_download;
    std::uint64_t line = 0;
};

struct LogReader {
    std::FILE* file = nullptr;
    bool owned = false;            // opened here, closed by close_log
    std::FILE* spool = nullptr;    // the copy of a stream that cannot seek
    bool spooling = false;         // the copy is still being written
    std::uint64_t base = 0;        // file offset of buffer[0]
    std::size_t pos = 0, length = 0;
    int read_error = 0;
    bool at_end = false;           // the input is exhausted
    std::uint64_t line = 1;        // line being read next
    std::uint64_t current = 1;     // line of the text just read
    std::uint64_t line_offset = 0;
    char text[512];
    std::size_t text_length = 0;
    Stage stage = stage_start;     // where within a record the reader stands
    Expect expect = expect_address;
    std::optional<PendingHeader> pending;
    // While a record's delays are read again: how many are still to come.
    std::optional<std::uint64_t> replay_left;
    char buffer[1 << 16];
};

// The stream read now: the copy, once it holds everything, or the input.
std::FILE* source(const LogReader& in);
// The next bytes into the buffer; false at the end or on a read error.
bool refill(LogReader& in);

inline int peek(LogReader& in) {
    if (in.pos == in.length && !refill(in)) return -1;
    return static_cast<unsigned char>(in.buffer[in.pos]);
}

inline int get(LogReader& in) {
    if (in.pos == in.length && !refill(in)) return -1;
    return static_cast<unsigned char>(in.buffer[in.pos++]);
}

inline std::uint64_t offset(const LogReader& in) { return in.base + in.pos; }

bool seek_to(std::FILE* file, std::uint64_t to);

enum class LineResult { text, delays, end_of_file, truncated, too_long, read_error };

// Reads one line into in.text without its CR LF (or LF). A line that
// begins like a delay line is returned as soon as the prefix is read: its
// values are read one by one, never held as text, because one line can
// carry millions of them.
LineResult read_line(LogReader& in);

// The text quoted in an error message, with control bytes and anything
// outside ASCII escaped so that binary junk prints as something readable.
std::string quoted(const char* text, std::size_t length);
// The line just read, quoted.
std::string found_text(const LogReader& in);

std::size_t trimmed_length(const char* text, std::size_t length);
bool equals(const char* text, std::size_t length, const char* literal);
bool starts_with(const char* text, std::size_t length, const char* literal);
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal counter at text[at], advancing `at`. Counters are 64-bit;
// a number past that cannot have been written and is an error, not a wrap.
enum class NumberResult { ok, missing, too_large };
NumberResult read_number(const char* text, std::size_t length, std::size_t& at, std::uint64_t& value);

// The kind a header line names: the whole line, or (when a run stopped
// mid-line and the next began there) its end.
bool header_kind(const char* text, std::size_t length, LogKind& kind);
bool header_at_end(const char* text, std::size_t length, LogKind& kind);

// What the reader looked for, in words, for a message.
const char* expected_text(Expect expect, LogKind kind);

// Notes what did not fit (the first fault only) and goes on at the next
// header. A record read again must read as it did the first time.
void damage(LogFile& log, LogRecord& record, std::uint64_t line, const std::string& what);
void damage_expected(LogFile& log, LogRecord& record, const std::string& expected);
void note_read_error(LogFile& log);
// The line just read is the next record's header: the current one ends.
bool take_header(LogFile& log);

}  // namespace pulse::report

#endif
