// Reading the traces that pulsehub and pulsetap write with --trace: the
// header, then the payload lines of the trace's own side, turned into the
// same delays a log record holds, in microseconds. One line at a time
// through the stdio buffer, so a trace of any length costs the same memory.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "report.h"

namespace pulse::report {

namespace {

constexpr std::int64_t ns_per_tick = 1000;  // a trace's delays are in microseconds

bool fail(TraceFile& trace, const std::string& what) {
    trace.error = trace.name + ": " + what;
    return false;
}

// Splits `text` at single spaces into at most `max` fields; returns how
// many there were (max + 1 when there were more).
std::size_t split(std::string_view text, std::string_view* fields, std::size_t max) {
    std::size_t n = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (n == max) return max + 1;
        fields[n++] = text.substr(0, space);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return n;
}

// A decimal number that fits 63 bits, with an optional minus sign.
bool number(std::string_view text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits cannot wrap 64 bits
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
}

// Nanoseconds to whole microseconds, to the nearest.
std::int64_t ticks(std::int64_t ns) {
    return ns >= 0 ? (ns + ns_per_tick / 2) / ns_per_tick : -((-ns + ns_per_tick / 2) / ns_per_tick);
}

// Where the run's record begins: the start request of pulsehub's download,
// the trace's begin otherwise (the log's start mark is taken there too).
std::int64_t origin(const TraceFile& trace) {
    return trace.start_ticks ? *trace.start_ticks : ticks(trace.begin_clock_ns);
}

enum class Line { text, end, cut, too_long, read_error };

// The next line into trace.text, without its line feed. A last line
// without one was cut off by a kill and is not taken.
Line next_line(TraceFile& trace) {
    errno = 0;
    if (std::fgets(trace.text, sizeof trace.text, trace.file) == nullptr) {
        if (std::ferror(trace.file)) {
            trace.read_error = errno != 0 ? errno : EIO;
            return Line::read_error;
        }
        return Line::end;
    }
    ++trace.line;
    std::size_t length = std::strlen(trace.text);
    if (length == 0 || trace.text[length - 1] != '\n') {
        if (length + 1 == sizeof trace.text) return Line::too_long;
        return std::feof(trace.file) ? Line::cut : Line::too_long;
    }
    trace.text[--length] = '\0';
    trace.text_length = length;
    return Line::text;
}

void damage(TraceFile& trace, LogRecord& record, const std::string& what) {
    record.damage = LogRecord::Damage{trace.name + ":" + std::to_string(trace.line) + ": " + what};
    trace.state = TraceFile::State::stopped;
}

// Takes one datagram line; a payload of this trace's side gives `delay`
// (true), anything else only what it tells of the run.
bool take_line(TraceFile& trace, LogRecord& record, std::uint32_t& delay) {
    std::string_view fields[8];
    const std::string_view text(trace.text, trace.text_length);
    const std::size_t n = split(text, fields, 7);
    if (n >= 1 && fields[0] == "end") {
        trace.state = TraceFile::State::ended;
        return false;
    }
    const bool receive_line = n == 7 && fields[0] == "r";
    if (!(n == 5 && fields[0] == "s") && !receive_line) {
        damage(trace, record, "not a trace line: \"" + std::string(text.substr(0, 60)) + "\"");
        return false;
    }
    std::int64_t count = 0, length = 0, at = 0, arrival = -1;
    if (fields[1].size() != 1 || !number(fields[2], count) || !number(fields[3], length) || length < 0 ||
        !number(fields[4], at) || (receive_line && fields[5] != "-" && !number(fields[5], arrival))) {
        damage(trace, record, "a number of this line is not one: \"" + std::string(text.substr(0, 60)) + "\"");
        return false;
    }
    const char kind = fields[1][0];
    // pulsehub's download begins its record when the start request
    // arrives, not when the program starts: its first delay and its elapsed
    // time count from that request, as the log's do.
    if (!trace.receiving && receive_line && kind == 'S' && !trace.start_ticks && trace.payloads == 0) {
        trace.start_ticks = ticks(at);
        return false;
    }
    const bool own_side = receive_line == trace.receiving;
    if (!own_side || (kind != 'P' && kind != 'E')) return false;
    // The kernel's stamp when there is one: it is when the datagram reached
    // the host, not when the program got to read it.
    std::int64_t ns = at;
    if (receive_line && trace.kernel_arrivals && fields[5] != "-") ns = arrival - trace.offset_ns;
    const std::int64_t now = ticks(ns);
    if (kind == 'E') {
        if (!trace.end_marker_ticks) trace.end_marker_ticks = now;
        return false;
    }
    if (static_cast<std::uint64_t>(count) != trace.payloads + 1) {
        damage(trace, record, "payload line " + std::to_string(count) + " follows payload line " +
                                  std::to_string(trace.payloads) + ": the trace is not one run's");
        return false;
    }
    ++trace.payloads;
    trace.bytes += static_cast<std::uint64_t>(length);
    const std::int64_t previous = trace.last_ticks;
    trace.last_ticks = now;
    // The receiving side's first arrival starts its delays; the sending
    // side's first delay runs from the trace's begin, as the record's runs
    // from its start mark.
    if (trace.receiving && trace.payloads == 1) {
        record.delay_line = LogRecord::DelayLine{};
        return false;
    }
    std::int64_t value = now - (trace.payloads == 1 ? origin(trace) : previous);
    if (value < 0) {
        // A kernel stamp on the realtime clock, which was set backwards.
        ++trace.backwards;
        value = 0;
    }
    delay = value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

bool open_trace_file(const std::string& path, TraceFile& trace) {
    trace.name = path;
    errno = 0;
    trace.file = std::fopen(path.c_str(), "rb");
    if (trace.file == nullptr) return fail(trace, std::strerror(errno));
    const Line first = next_line(trace);
    if (first == Line::read_error) return fail(trace, std::strerror(trace.read_error));
    std::string_view fields[16];
    const std::size_t n = first == Line::text ? split({trace.text, trace.text_length}, fields, 15) : 0;
    if (n < 2 || fields[0] != "pulsetrace")
        return fail(trace, "is no trace (its first line is not a \"pulsetrace\" header)");
    if (fields[1] != "1")
        return fail(trace, "is a trace of version " + std::string(fields[1]) + "; this pulsereport reads version 1");
    std::string_view program, mode, side, arrival, local, begin, begin_clock, offset;
    for (std::size_t i = 2; i < n && i < 16; ++i) {
        const std::size_t eq = fields[i].find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = fields[i].substr(0, eq), value = fields[i].substr(eq + 1);
        for (const auto& [name, target] :
             {std::pair{"program", &program}, std::pair{"mode", &mode}, std::pair{"side", &side},
              std::pair{"arrival", &arrival}, std::pair{"local", &local}, std::pair{"begin", &begin},
              std::pair{"begin_clock_ns", &begin_clock}, std::pair{"realtime_minus_clock_ns", &offset}})
            if (key == name) *target = value;
    }
    const bool hub = program == "pulsehub", download = mode == "download";
    if ((!hub && program != "pulsetap") || (!download && mode != "upload") ||
        (side != "send" && side != "receive") || !number(begin_clock, trace.begin_clock_ns) ||
        !number(offset, trace.offset_ns))
        return fail(trace, "its header lacks program, mode, side, begin_clock_ns or "
                           "realtime_minus_clock_ns, or one of them is not of the format");
    trace.kind = hub ? (download ? LogKind::server_download : LogKind::server_upload)
                     : (download ? LogKind::client_download : LogKind::client_upload);
    trace.receiving = side == "receive";
    if (trace.receiving == is_sender(trace.kind))
        return fail(trace, "its header says side=" + std::string(side) + ", but " + program_name(trace.kind) +
                               " is the " + (is_sender(trace.kind) ? "sending" : "receiving") + " side of the " +
                               std::string(mode));
    trace.kernel_arrivals = arrival == "kernel-realtime";
    trace.begin = std::string(begin);
    IpAddress address;
    if (read_address_port(local, address)) trace.local = std::move(address);
    trace.body = std::ftell(trace.file);
    return true;
}

void close_trace_file(TraceFile& trace) {
    if (trace.file != nullptr) std::fclose(trace.file);
    trace.file = nullptr;
}

bool rewind_trace_file(TraceFile& trace) {
    errno = 0;
    if (trace.body < 0 || std::fseek(trace.file, trace.body, SEEK_SET) != 0)
        return fail(trace, std::string("cannot be read a second time (") + std::strerror(errno) +
                               "): give a trace that is a file");
    trace.line = 1;  // the header
    trace.state = TraceFile::State::reading;
    trace.start_ticks.reset();
    trace.end_marker_ticks.reset();
    trace.payloads = trace.bytes = trace.backwards = 0;
    trace.last_ticks = 0;
    return true;
}

std::size_t read_trace_delays(TraceFile& trace, LogRecord& record, std::uint32_t* out, std::size_t room) {
    std::size_t n = 0;
    while (n < room && trace.state == TraceFile::State::reading) {
        const Line line = next_line(trace);
        if (line == Line::read_error) {
            trace.error = trace.name + ": " + std::strerror(trace.read_error);
            trace.state = TraceFile::State::stopped;
        } else if (line == Line::too_long) {
            damage(trace, record, "a line longer than any a trace holds");
        } else if (line != Line::text) {
            trace.state = TraceFile::State::stopped;
        } else if (take_line(trace, record, out[n])) {
            ++n;
        }
    }
    if (n > 0) {
        if (record.delay_count == 0) record.first_delay = out[0];
        record.delay_count += n;
        for (std::size_t i = 0; i < n; ++i) record.delay_sum += out[i];
    }
    return n;
}

void finish_trace(TraceFile& trace, LogRecord& record) {
    std::uint32_t scratch[256];
    while (trace.state == TraceFile::State::reading) read_trace_delays(trace, record, scratch, sizeof scratch / sizeof *scratch);
    record.kind = trace.kind;
    record.index = 1;
    record.line = 1;
    if (!trace.begin.empty()) record.begin_time = trace.begin;
    // The client's address: the one pulsetap bound. Either side's bound
    // address tells the family the run used.
    if (trace.local && std::strcmp(program_name(trace.kind), "pulsetap") == 0) record.client_address = trace.local;
    if (trace.local) record.address_family = trace.local->family;
    // A trace without its end line was cut off: like an unfinished record,
    // it has no summary.
    if (trace.state == TraceFile::State::ended && !record.damage) {
        const std::int64_t last = trace.receiving && trace.end_marker_ticks ? *trace.end_marker_ticks : trace.last_ticks;
        const std::int64_t elapsed = last - origin(trace);
        record.elapsed_ticks = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
        record.datagrams = trace.payloads;
        record.bytes = trace.bytes;
    }
}

std::string default_trace_name(const std::string& log_path) {
    const std::size_t dot = log_path.rfind(".txt");
    if (dot == std::string::npos || dot + 4 != log_path.size()) return log_path + ".trace";
    return log_path.substr(0, dot) + ".trace";
}

}  // namespace pulse::report
