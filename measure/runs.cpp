// The measurement runs and their log records.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "link.h"
#include "run_extras.h"
#include "runs.h"
#include "trace.h"
#include "verbose.h"

namespace pulse {

namespace {

// Makes sure what was written so far is on its way to the disk; a log that
// cannot take the record must stop the run before anything more is sent.
void flush_or_end(RunLog& log, Endpoint* endpoint) {
    drain(log.out);
    if (std::fflush(log.out.file) != 0 && log.out.write_error == 0) log.out.write_error = errno != 0 ? errno : EIO;
    if (record_lost(log)) end_record_lost(log, endpoint);
}

// A receive that gave no datagram ends the run: a stop as an interrupt,
// anything else as the failure it is.
[[noreturn]] void end_without_datagram(long length, Endpoint& endpoint, RunLog& log) {
    if (length == platform::receive_interrupted) end_interrupted(&endpoint, &log);
    report_failure("recvfrom", nullptr);
    end_with_failure("Could not receive datagram.\n", &endpoint, &log);
}

void write_number(RunLog& log, std::uint64_t value) {
    const NumberText text = tostring(value);
    put(log.out, text.text, text.length);
}

}  // namespace

void end_record_lost(RunLog& log, Endpoint* endpoint) {
    close_run_log(log);
    if (endpoint != nullptr) close_endpoint(*endpoint);
    end_process(exit_failure);
}

void write_log_text(RunLog& log, const char* text) {
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\n') continue;
        put(log.out, run, static_cast<std::size_t>(p - run));
        put(log.out, "\r\n", 2);
        run = p + 1;
    }
    put(log.out, run, std::strlen(run));
}

void acquire_run_log(RunLog& log, const char* name, Endpoint* endpoint) {
    log.out.name = name;
    log.out.write_error = 0;
    log.out.pending = 0;
    log.begun = false;
    errno = 0;
    log.out.file = platform::open_log_file(name, log.created);
    if (log.out.file == nullptr) {
        // Opening a FIFO waits for its reader; an interrupt then is a stop
        // before anything was recorded, not a broken log.
        if (platform::stop_requested() != 0) end_interrupted(endpoint, nullptr);
        console_printf("Could not open log file %s: %s\n", name, std::strerror(errno));
        if (endpoint != nullptr) close_endpoint(*endpoint);
        end_process(exit_failure);
    }
    // Two runs writing one file would interleave their records; the second
    // is refused before it writes or sends anything.
    if (platform::lock_file(log.out.file) == platform::FileLock::lock_busy) {
        std::fclose(log.out.file);
        log.out.file = nullptr;
        console_printf("Could not open log file %s: in use by another run\n", name);
        if (endpoint != nullptr) close_endpoint(*endpoint);
        end_process(exit_failure);
    }
    platform::stop_ends_file_waits(log.out.file);
    // The run collects its text itself; the file needs no buffer of its own.
    std::setvbuf(log.out.file, nullptr, _IONBF, 0);
}

void begin_run_log(RunLog& log, const char* header, Endpoint* endpoint) {
    // A record cut off in the middle of a line (a full disk, a file-size
    // limit, a kill) would swallow the next header into its last line.
    const int last = platform::last_byte(log.out.file, log.out.name);
    if (last == '\r') put(log.out, "\n", 1);
    else if (last >= 0 && last != '\n') put(log.out, "\r\n", 2);
    write_log_text(log, header);
    log.begun = true;
    flush_or_end(log, endpoint);
}

void open_run_log(RunLog& log, const char* name, const char* header, Endpoint* endpoint) {
    acquire_run_log(log, name, endpoint);
    begin_run_log(log, header, endpoint);
}

void end_before_record(const char* message, RunLog& log, Endpoint* endpoint) {
    console_print(message);
    if (log.trace != nullptr && log.trace->out.file != nullptr) {
        platform::stop_ends_file_waits(log.trace->out.file, false);
        std::fclose(log.trace->out.file);
        log.trace->out.file = nullptr;
    }
    log.trace = nullptr;
    close_run_log(log);
    if (endpoint != nullptr) close_endpoint(*endpoint);
    end_process(exit_failure);
}

std::uint32_t write_start_time(RunLog& log, Endpoint* endpoint) {
    write_log_text(log, "Beginning Time: ");
    const std::uint32_t start_mark = platform::tick_ms();
    const std::time_t now = std::time(nullptr);
    const char* text = std::ctime(&now);
    write_log_text(log, text != nullptr ? text : "\n");
    flush_or_end(log, endpoint);
    return start_mark;
}

void write_delay(RunLog& log, std::uint32_t delay) {
    // Formatted straight into the collected text: this runs once a datagram.
    char* out = room_for(log.out, 21);
    const std::size_t n = format_decimal(delay, out);
    out[n] = ' ';
    log.out.pending += n + 1;
}

bool close_run_log(RunLog& log) {
    const bool traced = log.trace == nullptr || close_trace(*log.trace);
    if (log.out.file == nullptr) return traced;
    if (!log.begun) {
        platform::stop_ends_file_waits(log.out.file, false);
        // Nothing was written: a file this run created goes again, so a
        // refused trace or an early stop leaves the folder as it was.
        if (log.created) platform::discard_file(log.out.file, log.out.name);
        else std::fclose(log.out.file);
        log.out.file = nullptr;
        return traced;
    }
    if (close_buffered(log.out)) return traced;
    console_printf("Could not write log file %s: %s\n", log.out.name, std::strerror(log.out.write_error));
    return false;
}

void end_with_failure(const char* message, Endpoint* endpoint, RunLog* log) {
    console_print(message);
    if (log != nullptr) close_run_log(*log);
    if (endpoint != nullptr) close_endpoint(*endpoint);
    end_process(exit_failure);
}

void end_interrupted(Endpoint* endpoint, RunLog* log) {
    const int signo = platform::stop_requested();
    const bool kept = log == nullptr || close_run_log(*log);
    if (endpoint != nullptr) close_endpoint(*endpoint);
    end_process(kept ? 128 + signo : exit_failure);
}

bool send_end_markers(Endpoint& endpoint, const sockaddr_in& destination, TraceWriter* trace) {
    for (int round = 0; round < end_marker_count; ++round) {
        if (!platform::pause_ms(end_marker_pause_ms)) return false;
        if (endpoint.released) continue;
        const std::int64_t at = trace != nullptr ? platform::clock_ns() : 0;
        if (!send_datagram(endpoint, destination, end_marker, sizeof end_marker - 1)) {
            close_endpoint(endpoint);
            continue;
        }
        if (trace != nullptr)
            trace_sent(*trace, trace_end_marker, static_cast<std::uint64_t>(round) + 1,
                       sizeof end_marker, at);
    }
    return true;
}

void send_run(Endpoint& endpoint, const sockaddr_in& destination, RunLog& log,
              std::uint32_t start_mark, std::int32_t requested, double pause,
              const char* payload, std::size_t payload_length) {
    TraceWriter* const trace = log.trace;
    std::uint32_t previous = platform::tick_ms();
    write_log_text(log, "Delay Times: ");
    std::uint64_t sent = 0;
    const std::uint32_t pause_whole = requested > 0 ? static_cast<std::uint32_t>(pause) : 0;
    RunExtras extras;
    begin_extras(extras, log, endpoint, previous, true, pause_whole, &start_mark);
    while (sent < static_cast<std::uint64_t>(requested > 0 ? requested : 0)) {
        ++sent;
        if (!platform::pause_ms(pause_whole)) end_interrupted(&endpoint, &log);
        const std::int64_t sent_at = trace != nullptr ? platform::clock_ns() : 0;
        if (!send_datagram(endpoint, destination, payload, payload_length)) {
            // A send that blocked on a full queue gives up when a stop is
            // requested; that is an interrupt, not a failed send.
            if (platform::stop_requested() != 0) end_interrupted(&endpoint, &log);
            report_failure("sendto", &destination);
            end_with_failure("Error sending datagram.\n", &endpoint, &log);
        }
        const std::uint32_t now = platform::tick_ms();
        write_delay(log, delay_value(previous, now));
        previous = now;
        if (trace != nullptr) trace_sent(*trace, trace_payload, sent, payload_length + 1, sent_at);
        // A stop needs no look of its own here: the next pause (of 0 ms
        // too) or the end-marker burst finds it.
        extras_turn(extras, now, sent, sent * (payload_length + 1), now);
    }
    const std::uint32_t end_mark = platform::tick_ms();
    finish_extras(extras, end_mark);
    if (!send_end_markers(endpoint, destination, trace)) end_interrupted(&endpoint, &log);

    write_log_text(log, "\nElapsed Time: ");
    write_number(log, elapsed_value(start_mark, end_mark));
    write_log_text(log, " ms\nDatagrams Sent: ");
    write_number(log, sent);
    write_log_text(log, "\nBytes Sent: ");
    write_number(log, sent * (payload_length + 1));
    write_log_text(log, "\n");
    if (!close_run_log(log)) {
        close_endpoint(endpoint);
        end_process(exit_failure);
    }
    close_endpoint(endpoint);
    report_summary(endpoint, true, log.out.name, elapsed_value(start_mark, end_mark), sent,
                   sent * (payload_length + 1));
}

void receive_run(Endpoint& endpoint, RunLog& log, std::uint32_t start_mark) {
    static char buffer[receive_buffer_size];
    sockaddr_in sender{};
    std::uint64_t received = 0;
    std::uint64_t received_bytes = 0;
    bool arrived = false;
    std::uint32_t previous = start_mark;
    TraceWriter* const trace = log.trace;
    std::int64_t arrival = -1;
    std::int64_t* const stamp = trace != nullptr ? &arrival : nullptr;
    RunExtras extras;
    // Text collected before a lull must not wait for the next datagram: the
    // companion tells how long a receive may wait.
    int wait_limit_ms = begin_extras(extras, log, endpoint, start_mark, false, 0, &start_mark);
    for (;;) {
        const long length = receive_datagram(endpoint, buffer, sender, wait_limit_ms, stamp);
        if (length == platform::receive_timed_out) {
            const std::uint32_t now = platform::tick_ms();
            wait_limit_ms = extras_turn(extras, now, received, received_bytes, previous);
            continue;
        }
        const std::int64_t at = trace != nullptr ? platform::clock_ns() : 0;
        if (length < 0) end_without_datagram(length, endpoint, log);
        if (is_marker(buffer, length, end_marker)) {
            if (trace != nullptr) trace_received(*trace, trace_end_marker, 1, length, at, arrival, sender);
            break;
        }
        if (!arrived) {
            previous = platform::tick_ms();
            write_log_text(log, "Delay times: ");
            arrived = true;
        } else {
            const std::uint32_t now = platform::tick_ms();
            write_delay(log, delay_value(previous, now));
            previous = now;
        }
        ++received;
        received_bytes += static_cast<std::uint64_t>(length);
        if (trace != nullptr) trace_received(*trace, trace_payload, received, length, at, arrival, sender);
        wait_limit_ms = extras_turn(extras, previous, received, received_bytes, previous);
    }

    write_log_text(log, "\nElapsed Time: ");
    const std::uint32_t elapsed = elapsed_value(start_mark, platform::tick_ms());
    write_number(log, elapsed);
    write_log_text(log, " ms \nDatagrams received: ");
    write_number(log, received);
    write_log_text(log, " \nBytes Received: ");
    write_number(log, received_bytes);
    write_log_text(log, " \n");
    if (!close_run_log(log)) {
        close_endpoint(endpoint);
        end_process(exit_failure);
    }
    close_endpoint(endpoint);
    report_summary(endpoint, false, log.out.name, elapsed, received, received_bytes);
}

sockaddr_in wait_for_start(Endpoint& endpoint, RunLog& log) {
    static char buffer[receive_buffer_size];
    sockaddr_in sender{};
    TraceWriter* const trace = log.trace;
    std::int64_t arrival = -1;
    std::uint64_t others = 0;
    RunExtras extras;
    // The port echo may still wait for standard output: the companion looks
    // at it now and then, so a reader that comes late still sees it before
    // the stream begins.
    int wait_limit_ms = begin_extras(extras, log, endpoint, platform::tick_ms(), false, 0, nullptr);
    for (;;) {
        const long length = receive_datagram(endpoint, buffer, sender, wait_limit_ms,
                                             trace != nullptr ? &arrival : nullptr);
        if (length == platform::receive_timed_out) {
            wait_limit_ms = extras_turn(extras, platform::tick_ms(), 0, 0, 0);
            continue;
        }
        const std::int64_t at = trace != nullptr ? platform::clock_ns() : 0;
        if (length < 0) end_without_datagram(length, endpoint, log);
        const bool start = is_marker(buffer, length, start_request);
        if (trace != nullptr) {
            trace_received(*trace, start ? trace_start_request : trace_other, start ? 1 : ++others,
                           length, at, arrival, sender);
            wait_limit_ms = extras_turn(extras, platform::tick_ms(), 0, 0, 0);
        }
        if (start) return sender;
    }
}

}  // namespace pulse
