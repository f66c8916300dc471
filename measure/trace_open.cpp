// Opening and beginning the trace of a run: the part of the trace that knows
// the run's log and how a run ends before its record.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "address.h"
#include "console.h"
#include "runs.h"
#include "trace.h"

namespace pulse {

namespace {

// The log files of this folder: a trace must never be one of them.
constexpr const char* log_names[] = {"serverlogdown.txt", "serverlogup.txt", "clientlogdown.txt",
                                     "clientlogup.txt"};

[[noreturn]] void refuse(TraceWriter& trace, const char* reason, RunLog& log, Endpoint* endpoint) {
    console_printf("Could not open trace file %s: %s\n", trace.out.name, reason);
    end_before_record("", log, endpoint);
}

}  // namespace

void open_trace(TraceWriter& trace, const char* name, RunLog& log, Endpoint* endpoint) {
    trace.out.name = name;
    trace.out.write_error = 0;
    trace.out.pending = 0;
    errno = 0;
    trace.out.file = platform::open_trace_file(name);
    if (trace.out.file == nullptr) {
        // Opening a FIFO waits for its reader: a stop then is an interrupt.
        if (platform::stop_requested() != 0) end_interrupted(endpoint, &log);
        refuse(trace, std::strerror(errno), log, endpoint);
    }
    log.trace = &trace;
    platform::stop_ends_file_waits(trace.out.file);
    // Checked on the open file, so that a link, a second path or a renamed
    // folder cannot hide a log behind another name.
    for (const char* log_name : log_names) {
        if (!platform::same_file(trace.out.file, log_name)) continue;
        char reason[64];
        std::snprintf(reason, sizeof reason, "it is the log file %s", log_name);
        refuse(trace, reason, log, endpoint);
    }
    // A device (/dev/null) is no one run's: it is neither locked nor
    // refused.
    if (!platform::is_device(trace.out.file) &&
        platform::lock_file(trace.out.file) == platform::FileLock::lock_busy)
        refuse(trace, "in use by another run", log, endpoint);
    // A trace holds one run: its header and times pair with one record.
    if (!platform::empty_file(trace.out.file)) refuse(trace, std::strerror(errno), log, endpoint);
    std::setvbuf(trace.out.file, nullptr, _IONBF, 0);
}

void start_trace(TraceWriter& trace, Endpoint& endpoint, RunLog& log, const char* program,
                 const char* mode, bool receiving) {
    // A sending side receives too: the server hears the start request.
    const bool kernel = platform::stamp_arrivals(endpoint.socket);
    const std::int64_t offset = platform::realtime_offset_ns();
    const std::int64_t begin = platform::clock_ns();
    const std::int64_t begin_real = begin + offset;
    const std::time_t seconds = static_cast<std::time_t>(begin_real / 1000000000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    const int written = std::snprintf(
        trace.out.buffer, sizeof trace.out.buffer,
        "pulsetrace 1 program=%s mode=%s side=%s clock=%s arrival=%s local=%s "
        "begin=%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ begin_clock_ns=%lld "
        "realtime_minus_clock_ns=%lld\n",
        program, mode, receiving ? "receive" : "send", platform::trace_clock_name,
        kernel ? "kernel-realtime" : "user", address_text(endpoint.local, true).text, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(begin_real % 1000000000),
        static_cast<long long>(begin), static_cast<long long>(offset));
    trace.out.pending = written > 0 ? static_cast<std::size_t>(written) : 0;
    drain(trace.out);
    trace.started = true;
    if (trace.out.write_error != 0) {
        console_printf("Could not write trace file %s: %s\n", trace.out.name,
                       std::strerror(trace.out.write_error));
        end_before_record("", log, &endpoint);
    }
}

}  // namespace pulse
