// What the report tells its reader beside the figures, as data: a note is
// one judgement (a code) and the values it rests on, made by the stage that
// judges; the render stage words it (note_text, render.h). A program reading
// the JSON can act on the code without parsing English.
#ifndef PULSEREPORT_NOTE_H
#define PULSEREPORT_NOTE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pulse::report {

// Whose record or trace a note is about.
enum class Party { sender, receiver };

namespace notes {

// A record ends in something its program would not write; `name` is the
// record (path and number) or the trace, `damage` the parser's account.
struct RecordDamaged {
    Party party;
    std::string name, damage;
};
// A record without its summary: its run failed or was interrupted.
struct RecordUnfinished {
    Party party;
    std::string name;
};
// More datagrams arrived than were sent.
struct MoreReceived {
    std::uint64_t extra;
};
// A record lacks its summary, so the loss cannot be counted.
struct LossUnknown {};
// Fewer than two arrivals: no arrival spacing at all.
struct TooFewArrivals {};
// The sender's record holds no delay to compare the arrivals with.
struct SenderWithoutDelays {};
// More arrivals than sends in the records' delays.
struct MoreArrivalsThanSends {};
// pulsehub's upload elapsed time holds its wait for the client.
struct ReceiverWaitIncluded {};
// The records' begin times lie far apart.
struct BegunApart {
    std::uint64_t seconds;
};
// How sure an inferred alignment is: `uncertain_runs` of `runs` loss runs
// could as well lie one place over; `least_margin_ms` is infinite without
// a run.
struct Confidence {
    std::uint64_t uncertain_runs, runs;
    double least_margin_ms;
    // The least margin is only a lower bound: its alternative lay beyond
    // what the aligner keeps (align_beam_ms).
    bool least_margin_bounded = false;
};
// Arrivals that cannot be lined up with the sends: a record shrank between
// two readings (`short_read`), or a gap of more than `sends_held` sends.
struct AlignmentImpossible {
    bool short_read;
    std::uint64_t sends_held;
};
// Lined up, but the times do not tell which datagrams arrived: the
// placements they allow give PDV p95 - p50 over `spread_ms` (low, high),
// a range wider than the figure itself.
struct AlignmentUnsupported {
    Confidence confidence;
    std::optional<std::pair<double, double>> spread_ms;
};
// Which datagrams arrived was inferred from the times; `maybe_unfinished`
// when a record without its summary could explain the missing ones too.
struct AlignmentInferred {
    bool maybe_unfinished;
    Confidence confidence;
    // Other placements were read beside it, and figures they disagree on
    // are given as ranges.
    bool ranged = false;
    // The losses were placed where a full queue drops them.
    bool full_queue = false;
};
// Times of a trace that lie before the one ahead of them.
struct TraceClockBack {
    std::string trace;
    std::uint64_t times;
};
// A trace and its log's latest record count different datagrams.
struct TraceOtherRun {
    Party party;
    std::uint64_t trace_datagrams, record_datagrams;
};
// The record's rates were too short to give; its trace's stand instead.
struct RatesFromTrace {
    Party party;
    std::string record_reason;
};
// No rate: the run was too short to time. `traced` when a trace was read,
// so the reader need not be told to take one.
struct RatesTooShort {
    Party party;
    std::string reason;
    bool traced;
};

}  // namespace notes

// One note; its code is the alternative it holds (note_code).
using Note = std::variant<notes::RecordDamaged, notes::RecordUnfinished, notes::MoreReceived, notes::LossUnknown,
                          notes::TooFewArrivals, notes::SenderWithoutDelays, notes::MoreArrivalsThanSends,
                          notes::ReceiverWaitIncluded, notes::BegunApart, notes::AlignmentImpossible,
                          notes::AlignmentUnsupported, notes::AlignmentInferred, notes::TraceClockBack,
                          notes::TraceOtherRun, notes::RatesFromTrace, notes::RatesTooShort>;

// The stable name of a note's judgement, as the JSON gives it
// (e.g. "rates_too_short"); documented with the JSON output.
std::string_view note_code(const Note& note);

}  // namespace pulse::report

#endif
