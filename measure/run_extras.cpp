// The loops' companion: the hand-off of collected text, --verbose progress
// and the console's catching up, all timed on the millisecond tick.
#include "run_extras.h"

#include "console.h"
#include "verbose.h"

namespace pulse {

namespace {

// How often a wait looks whether standard output can take a text that
// waits for it.
constexpr std::uint32_t console_look_ms = 200;

bool text_pending(const RunExtras& extras) {
    return extras.log->out.pending != 0 ||
           (extras.trace != nullptr && extras.trace->out.pending != 0);
}

// Hands the collected text of the log and the trace to their files and
// sets the next hand-off a second later, less the time the loop will be
// busy before it asks again.
void hand_off(RunExtras& extras, std::uint32_t now) {
    drain(extras.log->out);
    if (extras.trace != nullptr) drain(extras.trace->out);
    extras.text_due = due_after(now, log_hand_off_ms - extras.busy_ms);
}

// Sets the nearest due and returns the wait limit from `now`: none while
// nothing is collected and nothing needs a look.
int arm(RunExtras& extras, std::uint32_t now) {
    std::uint32_t look_ms = extras.look_ms;
    if (console_behind() && (look_ms == 0 || look_ms > console_look_ms)) look_ms = console_look_ms;
    Due next = extras.text_due;
    if (extras.progress) next = earlier(next, verbose.due);
    if (look_ms != 0) next = earlier(next, due_after(now, look_ms));
    extras.due = next;
    if (look_ms == 0 && !extras.progress && !text_pending(extras)) return -1;
    return ms_until(next, now);
}

}  // namespace

int begin_extras(RunExtras& extras, RunLog& log, Endpoint& endpoint, std::uint32_t now,
                 bool sending, std::uint32_t busy_ms, const std::uint32_t* progress_from) {
    extras = RunExtras{};
    extras.log = &log;
    extras.trace = log.trace;
    extras.endpoint = &endpoint;
    extras.sending = sending;
    extras.busy_ms = busy_ms < log_hand_off_ms ? busy_ms : log_hand_off_ms;
    extras.text_due = due_after(now, log_hand_off_ms - extras.busy_ms);
    if (progress_from != nullptr && verbose.on) {
        extras.progress = true;
        extras.start_mark = *progress_from;
        begin_progress(*progress_from);
        // A receive that waits gives up now and then, so that the progress
        // goes on and a silence is noticed while nothing arrives.
        if (!sending) extras.look_ms = verbose_wait_ms;
    }
    return arm(extras, now);
}

int serve_extras(RunExtras& extras, std::uint32_t now, std::uint64_t count, std::uint64_t bytes,
                 std::uint32_t last_heard) {
    if (record_lost(*extras.log)) return extras_lost;
    if (reached(extras.text_due, now)) {
        hand_off(extras, now);
        if (record_lost(*extras.log)) return extras_lost;
    }
    if (console_behind()) console_catch_up();
    if (extras.progress) {
        if (extras.sending) {
            if (progress_due(now))
                report_progress(*extras.endpoint, true, extras.start_mark, now, count, bytes);
        } else {
            report_quiet(*extras.endpoint, extras.start_mark, now, last_heard, count, bytes);
        }
    }
    return arm(extras, now);
}

bool finish_extras(RunExtras& extras, std::uint32_t now) {
    hand_off(extras, now);
    return !record_lost(*extras.log);
}

}  // namespace pulse
