// The measurement core shared by pulsehub and pulsetap: the datagram link
// (endpoint, the three datagram kinds, markers, the end-marker burst), the
// measurement runs with their log records, and the command-line checks both
// programs make before they acquire anything.
#ifndef MEASURE_MEASURE_H
#define MEASURE_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "buffered_file.h"
#include "platform.h"

namespace pulse {

// ---------------------------------------------------------------------------
// Exit statuses. The console texts are fixed; the status tells a script
// whether the measurement happened.
constexpr int exit_success = 0;
constexpr int exit_failure = 1;  // set-up, send, receive or log failure
constexpr int exit_usage = 2;    // wrong argument count or invalid argument
// An interrupted run exits with 128 + the signal number.

// ---------------------------------------------------------------------------
// Console

// What the console holds back. The programs' own texts (standard output)
// wait in `text` (`waiting` bytes) while the stream cannot take them; a
// --verbose line the stream took only in part keeps its rest in `rest`.
struct Console {
    char text[8192];
    std::size_t waiting = 0;
    bool output_failed = false;
    char rest[512];
    std::size_t said_rest = 0;
    bool error_failed = false;
    std::uint64_t dropped = 0;  // --verbose lines not written
};
extern Console console;

// One of the programs' own texts on standard output, byte for byte and in
// order; what the stream cannot take now is written later, never dropped
// unless the stream has failed.
void console_print(const char* text, std::size_t length);
void console_print(const char* text);
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// True while text waits for standard output; the loops look at it once a
// datagram and then catch up without waiting.
inline bool console_behind() { return console.waiting != 0; }
void console_catch_up();

// Waits until every waiting text is written. False when a stop came first.
bool console_finish();

// A --verbose line on standard error, written at once or not at all
// (counted in `console.dropped`). False when it was not written.
bool console_say(const char* line, std::size_t length);

// Ends the process with `status` once the console has taken its texts: a
// run that completed and is stopped while it waits for them ends with 128
// + the signal; a stop already requested ends it without waiting.
[[noreturn]] void end_process(int status);

// ---------------------------------------------------------------------------
// Datagram link

constexpr std::size_t receive_buffer_size = 4096;

// The texts of the datagram kinds; each goes on the wire followed by its NUL.
constexpr const char start_request[] = "START\r\n";
constexpr const char end_marker[] = "THE END\r\n";
constexpr int end_marker_count = 100;
constexpr std::uint32_t end_marker_pause_ms = 10;

// The bound UDP socket of one run. Owned by main for the whole run and
// never copied; `released` guards against a second release and against any
// use of a handle number the system may already have given to someone else.
struct Endpoint {
    socket_handle socket = no_socket;
    sockaddr_in local{};
    bool released = false;
    // Set after opening (--allow): only datagrams from this address reach
    // the run; any other is dropped whatever it holds, too long for the
    // buffer included, so no stranger can start or end the run. `dropped`
    // counts them.
    bool allow_only = false;
    unsigned char allowed[4] = {};
    std::uint64_t dropped = 0;
};

// Opens the endpoint: socket library, IPv4 datagram socket, the host's own
// first address (or `bind_address`, four octets, when given: no lookup is
// made then) with `port`, bind. Returns only on success; every failure
// prints its fixed message (`bind_failure_message` for the bind), releases
// what was acquired and ends the process with exit_failure.
void open_endpoint(Endpoint& endpoint, std::uint16_t port, const char* bind_failure_message,
                   const unsigned char* bind_address = nullptr);

// Closes the socket, then releases the socket library, unless already
// released. Safe to call any number of times.
void close_endpoint(Endpoint& endpoint);

// Sends `text` (of `length` bytes, NUL-terminated) and its NUL as one
// datagram of length + 1 bytes. Returns false on failure.
bool send_datagram(Endpoint& endpoint, const sockaddr_in& destination, const char* text,
                   std::size_t length);

// Receives one datagram from any sender (or only the allowed one) into
// `buffer`, without a time limit unless `wait_limit_ms` >= 0. Returns its
// length, receive_failed (socket error, or longer than the buffer),
// receive_interrupted (a stop was requested) or receive_timed_out (nothing
// within about the limit). With `arrival_ns` (a traced run) the system's
// arrival stamp of the datagram is stored there (-1 when it has none);
// without it the receive is the plain call.
long receive_datagram(Endpoint& endpoint, char (&buffer)[receive_buffer_size],
                      sockaddr_in& sender, int wait_limit_ms = -1,
                      std::int64_t* arrival_ns = nullptr);

// True when the datagram's text equals `marker` byte for byte. The text is
// the received bytes up to the first NUL, or all `length` bytes when there
// is none; nothing past the received length is read, so bytes an earlier,
// longer datagram left in the buffer never matter. An empty datagram is
// never a marker.
bool is_marker(const char* buffer, long length, const char* marker);

// The end-marker burst: 100 rounds of a 10 ms pause and one end marker. A
// failed send releases the endpoint at once and makes no further call on
// the socket; the remaining rounds still pause. Returns false when a stop
// was requested during the burst. With `trace`, each end marker sent gets
// its line.
struct TraceWriter;
bool send_end_markers(Endpoint& endpoint, const sockaddr_in& destination,
                      TraceWriter* trace = nullptr);

// ---------------------------------------------------------------------------
// Measurement runs

// The open log file of one run, locked against other runs for as long as it
// is open. Lines go to disk as CR LF, the form the records have always had,
// so the text is written in binary mode and the CR added here. Collected
// text reaches the file in whole blocks, and at least about once a second
// (`handed_at`: the tick of the last hand-off), so a kill loses at most the
// last second.
struct RunLog {
    BufferedFile out;
    bool created = false;  // this run created the file
    bool begun = false;    // the header has been written
    std::uint32_t handed_at = 0;
    // The run's trace (--trace), or none. It lives and ends with the log:
    // closing the log closes it, and a trace that cannot be written stops
    // the run as the log would.
    TraceWriter* trace = nullptr;
};

// The longest that collected log text waits before it is handed to the file.
constexpr std::uint32_t log_hand_off_ms = 1000;

// Decimal text of a counter or a tick difference: digits only, no sign, no
// leading zeros, no grouping; NUL-terminated.
struct NumberText {
    char text[24];
    std::size_t length;
};
NumberText tostring(std::uint64_t source);

// The delay between two ticks, earlier `a` and later `b`: the magnitude of
// a - b taken as a signed 32-bit number, so a wrap of the tick between them
// still gives the small true difference. A difference of exactly 2^31 gives
// 2147483648.
std::uint32_t delay_value(std::uint32_t a, std::uint32_t b);

// The elapsed value from `start_mark` to the later tick `b`, modulo 2^32.
std::uint32_t elapsed_value(std::uint32_t start_mark, std::uint32_t b);

// Opens `name` for appending and locks it; nothing is written yet. On
// failure prints "Could not open log file <name>: <reason>" (the reason is
// "in use by another run" when another run holds the lock), releases
// `endpoint` if given and ends the process with exit_failure. A stop while
// the open waits (a FIFO without a reader) ends it as an interrupt.
void acquire_run_log(RunLog& log, const char* name, Endpoint* endpoint);

// Writes `header` to the acquired log (after a line end when an earlier
// record was cut off in the middle of a line), then flushes so that an
// unusable log is known before anything is sent. On failure prints the
// write message, releases `endpoint` if given and ends with exit_failure.
void begin_run_log(RunLog& log, const char* header, Endpoint* endpoint);

// acquire_run_log, then begin_run_log.
void open_run_log(RunLog& log, const char* name, const char* header, Endpoint* endpoint);

// Ends the process before the record has begun, after `message`: the trace
// is closed, the log too, and removed when this run created it; the
// endpoint is released; exit_failure.
[[noreturn]] void end_before_record(const char* message, RunLog& log, Endpoint* endpoint);

// Writes "Beginning Time: ", reads the tick (the start mark), writes the
// local calendar time as ctime renders it, flushes and returns the start
// mark. A write failure is reported as by open_run_log.
std::uint32_t write_start_time(RunLog& log, Endpoint* endpoint);

// Writes the decimal text of `delay` and one space.
void write_delay(RunLog& log, std::uint32_t delay);

// Writes `text`, storing each line feed as CR LF.
void write_log_text(RunLog& log, const char* text);

// Closes the log. Returns false, after printing
// "Could not write log file <name>: <reason>", when any of its text did not
// reach the file.
bool close_run_log(RunLog& log);

// The send run: `requested` payload datagrams of `payload` (length
// `payload_length`, NUL-terminated) to `destination`, each after a pause of
// the whole part of `pause` ms, the delay of each logged; then the burst and
// the summary. Closes the log and releases the endpoint. Returns only when
// the record is complete.
void send_run(Endpoint& endpoint, const sockaddr_in& destination, RunLog& log,
              std::uint32_t start_mark, std::int32_t requested, double pause,
              const char* payload, std::size_t payload_length);

// The receive run: every datagram from any sender is counted until the
// first end marker; arrival delays are logged from the second datagram on.
// Closes the log and releases the endpoint. Returns only when the record is
// complete.
void receive_run(Endpoint& endpoint, RunLog& log, std::uint32_t start_mark);

// The server's side of the download exchange: drops every datagram until a
// start request arrives and returns its sender.
sockaddr_in wait_for_start(Endpoint& endpoint, RunLog& log);

// Ends the process after a failure: prints `message`, closes `log` (if
// given; a lost record is reported too), releases the endpoint (if given),
// exit_failure.
[[noreturn]] void end_with_failure(const char* message, Endpoint* endpoint, RunLog* log);

// Ends the process after a stop signal: the record written so far goes to
// the file, the endpoint is released, exit status 128 + the signal. When
// the record cannot be written in full, the write message is printed and
// the status is exit_failure instead: the interrupt lost data.
[[noreturn]] void end_interrupted(Endpoint* endpoint, RunLog* log);

// ---------------------------------------------------------------------------
// Trace (--trace FILE): one line for every datagram a run sends or
// receives, with nanosecond times; the format is in docs/trace.md. Text
// collects in `buffer` and reaches the file in whole blocks, and at least
// about once a second, as the log's does.
struct TraceWriter {
    BufferedFile out;
    std::int64_t handed_at_ns = 0;  // trace clock at the last hand-off
    std::int64_t latest_ns = 0;     // the latest time written
    bool started = false;           // the header is written: a closing line belongs
};

// Datagram kinds of a trace line.
constexpr char trace_payload = 'P';
constexpr char trace_end_marker = 'E';
constexpr char trace_start_request = 'S';
constexpr char trace_other = 'X';  // dropped while the server waits for a start request

// Opens the trace file once `log` is acquired and attaches it to the log;
// nothing is written yet. A trace holds one run, so the file is emptied,
// but only once this run holds its lock: a file that is one of the log
// files of this folder (by any path), or that another run holds, is
// refused and left as it is. On failure prints "Could not open trace file
// <name>: <reason>" and ends the process before the record
// (end_before_record). A stop while the open waits (a FIFO without a
// reader) ends it as an interrupt.
void open_trace(TraceWriter& trace, const char* name, RunLog& log, Endpoint* endpoint);

// Begins the trace once the endpoint is bound: asks for the system's
// arrival stamps, then writes the header line (program,
// mode, side, clocks, begin time, local address) and hands it to the file.
// A write failure prints "Could not write trace file <name>: <reason>" and
// ends the process as end_before_record does.
void start_trace(TraceWriter& trace, Endpoint& endpoint, RunLog& log, const char* program,
                 const char* mode, bool receiving);

// One sent datagram: its kind, its number among those of its kind, its
// length, and the trace-clock time just before it was handed to the
// system. `next_look_ms` is how long the run will be busy before it
// records again, so collected text never waits much over a second.
void trace_sent(TraceWriter& trace, char kind, std::uint64_t number, std::size_t length,
                std::int64_t at_ns, std::uint32_t next_look_ms);

// One received datagram: as trace_sent, with `at_ns` read just after the
// receive returned, the system's arrival stamp (`arrival_ns`, realtime; -1
// for none) and the sender's address.
void trace_received(TraceWriter& trace, char kind, std::uint64_t number, long length,
                    std::int64_t at_ns, std::int64_t arrival_ns, const sockaddr_in& sender);

// How long a receive may wait before the collected text is due (ms), or -1
// (no limit) when nothing is collected; and the hand-off itself after such
// a wait, at trace-clock time `now_ns`.
int trace_wait_limit(const TraceWriter& trace);
void trace_hand_off(TraceWriter& trace, std::int64_t now_ns);

// Writes the closing line and closes the file. Returns false, after
// printing "Could not write trace file <name>: <reason>", when any of its
// text did not reach the file.
bool close_trace(TraceWriter& trace);

// ---------------------------------------------------------------------------
// Command line

// Each parser accepts surrounding white space and, for numbers, a leading
// sign; returns false when the text is not of its form or out of range.
bool parse_port(const char* text, std::uint16_t& port);             // 0 to 65535
bool parse_count(const char* text, std::int32_t& count);            // signed 32-bit
bool parse_pause(const char* text, double& pause);                  // 0 <= p < 2^32,
                                                                    // regional decimal
                                                                    // separator, exponent
bool parse_address(const char* text, unsigned char octets[4]);      // exactly a.b.c.d

// Prints "Invalid <what>: '<text>'" and ends the process with exit_usage.
[[noreturn]] void reject_argument(const char* what, const char* text);

// The start of every run, before anything else: the standard streams are
// made sure to be open (a process that cannot is ended with exit_failure;
// there is nowhere to say why).
void open_standard_streams_or_end();

// True when the only argument asks for help ("-h" or "--help").
bool asks_for_help(int argc, char** argv);

// True when the only argument is "--version". With any other argument next
// to it the command line keeps its usual meaning.
bool asks_for_version(int argc, char** argv);

// Prints "<program> <version>" and a line feed; the version is the
// project's, set where the build is configured.
void print_version(const char* program);

// Prepares a program run: stop handlers, fine pause and tick granularity,
// and the user's numeric conventions (the regional decimal separator of a
// pause).
void start_program();

// Fills a destination address from four octets and a port.
sockaddr_in make_address(const unsigned char octets[4], std::uint16_t port);

// ---------------------------------------------------------------------------
// --verbose: what a run tells on standard error. Standard output and the
// logs are the same with it as without. While it is off every report below
// does nothing, and the loops spend one test of `on` per datagram on it.

constexpr std::uint32_t progress_terminal_ms = 250;  // redrawn in place
constexpr std::uint32_t progress_line_ms = 10000;    // one line each, elsewhere
constexpr std::uint32_t silence_hint_ms = 3000;
// How long a receive waits before the run looks at the clock: while nothing
// arrives, the progress still advances and the silence is noticed.
constexpr int verbose_wait_ms = 250;

struct Verbose {
    bool on = false;
    bool terminal = false;       // standard error is one: progress redrawn in place
    const char* program = "";
    bool server_known = false;   // the client: the server's address is `server`
    sockaddr_in server{};
    std::uint32_t interval = progress_line_ms;
    std::uint32_t due = 0;       // tick of the next progress report
    std::size_t drawn = 0;       // length of the progress line now on the terminal
    std::uint64_t hinted_at = ~std::uint64_t{0};  // received count when last hinted
};
extern Verbose verbose;

// Turns the reports on for `program`; `server` is the client's server
// address (nullptr for the server program).
void start_verbose(const char* program, const sockaddr_in* server);

// The address and port bound, and the loopback warning: for the server
// whenever it bound a loopback address, for the client when it did and its
// server's address is not one. `chosen` tells whether --bind gave it.
void report_bound(const Endpoint& endpoint, bool chosen);

// The system's reason behind the failure message that follows: "<call>
// [<address:port>]: <reason>". Call it right after the failing call, before
// anything can change the system's last error.
void report_failure(const char* call, const sockaddr_in* address);

// As report_failure, for a failed lookup of the host's own name.
void report_lookup_failure();

// The start request that starts a download, and what --allow dropped.
void report_start_request(const Endpoint& endpoint, const sockaddr_in& sender);

// Arms the progress reports of a run that began at `start_mark`.
void begin_progress(std::uint32_t start_mark);

// True when a progress report is due at tick `now`; the loops ask it with
// the tick they read anyway.
inline bool progress_due(std::uint32_t now) {
    return verbose.on && static_cast<std::int32_t>(now - verbose.due) >= 0;
}

// Progress of a run at tick `now`: `count` datagrams and `bytes` so far,
// sent (`sending`) or received.
void report_progress(const Endpoint& endpoint, bool sending, std::uint32_t start_mark,
                     std::uint32_t now, std::uint64_t count, std::uint64_t bytes);

// A receive that timed out: progress if due, and once per silence the hint
// when nothing arrived since `last_heard` (the latest arrival, or the start
// mark) for silence_hint_ms.
void report_quiet(const Endpoint& endpoint, std::uint32_t start_mark, std::uint32_t last_heard,
                  std::uint64_t count, std::uint64_t bytes);

// The one-line summary of a finished run over `elapsed_ms`.
void report_summary(const Endpoint& endpoint, bool sending, const char* log_name,
                    std::uint32_t elapsed_ms, std::uint64_t count, std::uint64_t bytes);

// ---------------------------------------------------------------------------
// Options: placed before the positional arguments, so that the positional
// forms keep their meaning and their dispatch by count. Only the names
// below are options; the first argument that is none of them (or follows
// "--") is the first positional one, so "-1" stays an invalid port and a
// misspelt option leaves an argument count that gets the usage text.

// What one program accepts beyond the options both take.
struct OptionRules {
    bool bind_any = false;  // --bind 0.0.0.0 (every interface)
    // --bind only to an address datagrams can leave from: no broadcast
    // (limited, or directed where the system knows it), no multicast.
    bool bind_unicast = false;
    bool allow = false;     // --allow ADDRESS
};

struct Options {
    bool verbose = false;            // -v, --verbose
    bool bind_given = false;         // -b, --bind ADDRESS
    unsigned char bind[4] = {};
    bool allow_given = false;        // --allow ADDRESS
    unsigned char allow[4] = {};
    const char* trace = nullptr;     // --trace FILE
    bool trace_last = false;         // the value of --trace came right before the positionals
    int first_argument = 1;          // argv index of the first positional argument
    // Set when the options themselves are wrong (an option given twice):
    // the whole sentence to print, status exit_usage.
    const char* repeated = nullptr;
    // Set when an option's value is wrong: the "<what>" and "<text>" of
    // "Invalid <what>: '<text>'" (text "" when the value is missing).
    const char* invalid = nullptr;
    const char* invalid_text = nullptr;
};

// Reads the options at the front of argv. Acquires nothing and prints
// nothing; the caller reports `invalid` with reject_argument.
Options read_options(int argc, char** argv, const OptionRules& rules);

// After the usage text of a wrong argument count: when the value of
// --trace looks like the first positional argument (a port) and taking it
// as one would have made a valid count, says on standard error that it
// was taken as the trace file. `valid_count` tells the program's counts.
void explain_argument_count(const char* program, const Options& options, int count,
                            bool (*valid_count)(int));

}  // namespace pulse

#endif
