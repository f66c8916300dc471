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

// Makes sure what was written so far is on its way to the disk.
void hand_to_file(RunLog& log) {
    drain(log.out);
    if (std::fflush(log.out.file) != 0 && log.out.write_error == 0) log.out.write_error = errno != 0 ? errno : EIO;
}

// A log that cannot take the record must stop the run before anything
// more is sent. A served log leaves that to its loop, which looks at
// record_lost.
void flush_or_end(RunLog& log, Endpoint* endpoint) {
    hand_to_file(log);
    if (record_lost(log) && !log.serving) end_record_lost(log, endpoint);
}

// How a run ends without ending the process: a single run closes its log
// and releases the endpoint, as the run always did; a served one only
// hands its record to the file, since the next run goes on with both.
// A record that did not reach the file in full makes any end `lost`.
RunEnd settle(RunEnd end, Endpoint& endpoint, RunLog& log) {
    if (log.serving) {
        hand_to_file(log);
        return record_lost(log) ? RunEnd::lost : end;
    }
    const bool kept = close_run_log(log);
    close_endpoint(endpoint);
    return kept ? end : RunEnd::lost;
}

// A run that failed after `message`; its record stays as far as it got.
RunEnd fail(const char* message, Endpoint& endpoint, RunLog& log) {
    console_print(message);
    return settle(RunEnd::failed, endpoint, log);
}

// A receive that gave no datagram ends the run: a stop as an interrupt,
// anything else as the failure it is.
RunEnd end_without_datagram(long length, Endpoint& endpoint, RunLog& log) {
    if (length == platform::receive_interrupted) return settle(RunEnd::interrupted, endpoint, log);
    report_failure("recvfrom", nullptr);
    return fail("Could not receive datagram.\n", endpoint, log);
}

// One buffer for every receive: a run has one loop at a time.
char receive_buffer[receive_buffer_size];

void write_number(RunLog& log, std::uint64_t value) {
    const NumberText text = tostring(value);
    put(log.out, text.text, text.length);
}

}  // namespace

int run_status(RunEnd end) {
    switch (end) {
    case RunEnd::complete:
        return exit_success;
    case RunEnd::interrupted:
        return 128 + platform::stop_requested();
    default:
        return exit_failure;
    }
}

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
    log.record_begun = true;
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

RunEnd send_run(Endpoint& endpoint, const sockaddr_in& destination, RunLog& log,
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
        if (!platform::pause_ms(pause_whole)) return settle(RunEnd::interrupted, endpoint, log);
        const std::int64_t sent_at = trace != nullptr ? platform::clock_ns() : 0;
        if (!send_datagram(endpoint, destination, payload, payload_length)) {
            // A send that blocked on a full queue gives up when a stop is
            // requested; that is an interrupt, not a failed send.
            if (platform::stop_requested() != 0) return settle(RunEnd::interrupted, endpoint, log);
            report_failure("sendto", &destination);
            return fail("Error sending datagram.\n", endpoint, log);
        }
        const std::uint32_t now = platform::tick_ms();
        write_delay(log, delay_value(previous, now));
        previous = now;
        if (trace != nullptr) trace_sent(*trace, trace_payload, sent, payload_length + 1, sent_at);
        // A stop needs no look of its own here: the next pause (of 0 ms
        // too) or the end-marker burst finds it.
        if (extras_turn(extras, now, sent, sent * (payload_length + 1), now) == extras_lost)
            return settle(RunEnd::lost, endpoint, log);
    }
    const std::uint32_t end_mark = platform::tick_ms();
    if (!finish_extras(extras, end_mark)) return settle(RunEnd::lost, endpoint, log);
    if (!send_end_markers(endpoint, destination, trace)) return settle(RunEnd::interrupted, endpoint, log);

    write_log_text(log, "\nElapsed Time: ");
    write_number(log, elapsed_value(start_mark, end_mark));
    write_log_text(log, " ms\nDatagrams Sent: ");
    write_number(log, sent);
    write_log_text(log, "\nBytes Sent: ");
    write_number(log, sent * (payload_length + 1));
    write_log_text(log, "\n");
    const RunEnd end = settle(RunEnd::complete, endpoint, log);
    if (end == RunEnd::complete)
        report_summary(endpoint, true, log.out.name, elapsed_value(start_mark, end_mark), sent,
                       sent * (payload_length + 1));
    return end;
}

namespace {

// An end marker that is the tail of the previous stream's burst: from
// that stream's sender (address and port) and within the burst's time.
bool is_stray(const StrayMarkers* stray, const sockaddr_in& sender) {
    return stray != nullptr && stray->armed && !reached(stray->until, platform::tick_ms()) &&
           sender.sin_port == stray->sender.sin_port &&
           std::memcmp(&sender.sin_addr, &stray->sender.sin_addr, 4) == 0;
}

// The receive run's loop. `first_length` >= 0: the buffer already holds
// the run's first datagram (from `first_sender`), counted as arriving now.
RunEnd receive_loop(Endpoint& endpoint, RunLog& log, std::uint32_t start_mark,
                    long first_length, const sockaddr_in& first_sender, StrayMarkers* stray) {
    char (&buffer)[receive_buffer_size] = receive_buffer;
    sockaddr_in sender = first_sender;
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
    long held = first_length;
    for (;;) {
        const long length =
            held >= 0 ? held : receive_datagram(endpoint, buffer, sender, wait_limit_ms, stamp);
        held = -1;
        if (length == platform::receive_timed_out) {
            const std::uint32_t now = platform::tick_ms();
            wait_limit_ms = extras_turn(extras, now, received, received_bytes, previous);
            if (wait_limit_ms == extras_lost) return settle(RunEnd::lost, endpoint, log);
            continue;
        }
        const std::int64_t at = trace != nullptr ? platform::clock_ns() : 0;
        if (length < 0) return end_without_datagram(length, endpoint, log);
        if (is_marker(buffer, length, end_marker)) {
            if (is_stray(stray, sender)) continue;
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
        if (wait_limit_ms == extras_lost) return settle(RunEnd::lost, endpoint, log);
    }

    write_log_text(log, "\nElapsed Time: ");
    const std::uint32_t end_tick = platform::tick_ms();
    const std::uint32_t elapsed = elapsed_value(start_mark, end_tick);
    write_number(log, elapsed);
    write_log_text(log, " ms \nDatagrams received: ");
    write_number(log, received);
    write_log_text(log, " \nBytes Received: ");
    write_number(log, received_bytes);
    write_log_text(log, " \n");
    if (stray != nullptr) {
        stray->armed = true;
        stray->sender = sender;
        stray->until = due_after(end_tick, stray_marker_ms);
    }
    const RunEnd end = settle(RunEnd::complete, endpoint, log);
    if (end == RunEnd::complete)
        report_summary(endpoint, false, log.out.name, elapsed, received, received_bytes);
    return end;
}

}  // namespace

RunEnd receive_run(Endpoint& endpoint, RunLog& log, std::uint32_t start_mark) {
    return receive_loop(endpoint, log, start_mark, -1, sockaddr_in{}, nullptr);
}

RunEnd receive_served(Endpoint& endpoint, RunLog& log, const char* header, StrayMarkers& stray) {
    sockaddr_in sender{};
    RunExtras extras;
    int wait_limit_ms = begin_extras(extras, log, endpoint, platform::tick_ms(), false, 0, nullptr);
    long length;
    for (;;) {
        length = receive_datagram(endpoint, receive_buffer, sender, wait_limit_ms);
        if (length == platform::receive_timed_out) {
            wait_limit_ms = extras_turn(extras, platform::tick_ms(), 0, 0, 0);
            if (wait_limit_ms == extras_lost) return settle(RunEnd::lost, endpoint, log);
            continue;
        }
        if (length < 0) return end_without_datagram(length, endpoint, log);
        if (!is_marker(receive_buffer, length, end_marker) || !is_stray(&stray, sender)) break;
    }
    // The record begins with its stream: a stop while nothing arrives
    // leaves no record begun, and the elapsed value is the stream's own.
    begin_run_log(log, header, &endpoint);
    if (record_lost(log)) return RunEnd::lost;
    const std::uint32_t start_mark = write_start_time(log, &endpoint);
    if (record_lost(log)) return RunEnd::lost;
    return receive_loop(endpoint, log, start_mark, length, sender, &stray);
}

namespace {

// Asks the limiter whether `sender` may start a stream now; the first
// refusal since its last start is said once on standard error, so a
// source that keeps asking costs no more than a look at the table.
bool admit_start(StartLimiter& limiter, const sockaddr_in& sender) {
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&sender.sin_addr);
    const StartVerdict verdict =
        ask_start(limiter, octets, static_cast<std::uint64_t>(platform::clock_ns() / 1000000));
    if (verdict == StartVerdict::start) return true;
    if (verdict == StartVerdict::refuse_first) {
        char line[200];
        const int n = std::snprintf(line, sizeof line,
                                    "pulsehub: refused the start requests of %u.%u.%u.%u beyond %u a "
                                    "minute; no stream goes there until its limit allows\n",
                                    octets[0], octets[1], octets[2], octets[3], limiter.per_minute);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof line) console_say(line, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

RunEnd wait_for_start(Endpoint& endpoint, RunLog& log, sockaddr_in& sender,
                      StartLimiter* limiter) {
    char (&buffer)[receive_buffer_size] = receive_buffer;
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
            if (wait_limit_ms == extras_lost) return settle(RunEnd::lost, endpoint, log);
            continue;
        }
        const std::int64_t at = trace != nullptr ? platform::clock_ns() : 0;
        if (length < 0) return end_without_datagram(length, endpoint, log);
        const bool start = is_marker(buffer, length, start_request);
        if (trace != nullptr) {
            trace_received(*trace, start ? trace_start_request : trace_other, start ? 1 : ++others,
                           length, at, arrival, sender);
            wait_limit_ms = extras_turn(extras, platform::tick_ms(), 0, 0, 0);
            if (wait_limit_ms == extras_lost) return settle(RunEnd::lost, endpoint, log);
        }
        if (start && (limiter == nullptr || admit_start(*limiter, sender))) return RunEnd::complete;
    }
}

}  // namespace pulse
