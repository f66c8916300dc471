// The notes worded: one sentence per judgement, the same in the text and
// the JSON, and the values behind it for programs.
#include <cmath>
#include <string>
#include <type_traits>

#include "render_wording.h"
#include "report.h"

namespace pulse::report {

namespace {

using json = nlohmann::ordered_json;

// The names a program matches on; in the order of the alternatives of Note.
constexpr std::string_view codes[] = {
    "record_damaged",         "record_unfinished",       "more_received",        "loss_unknown",
    "too_few_arrivals",       "sender_without_delays",   "more_arrivals_than_sends",
    "receiver_wait_included", "begun_apart",             "alignment_impossible", "alignment_unsupported",
    "alignment_inferred",     "trace_clock_set_back",    "trace_of_another_run", "rates_from_trace",
    "rates_too_short"};
static_assert(std::size(codes) == std::variant_size_v<Note>, "a code for every kind of note");

// Possessive form for the sentences. Any party other than Party::sender reads as the receiver's.
std::string whose(Party party) { return party == Party::sender ? "sender's" : "receiver's"; }

// Bare name for the JSON "party" field. It is kept apart from whose() so that the values carry the
// word without the possessive.
const char* party_name(Party party) { return party == Party::sender ? "sender" : "receiver"; }

// Shared by the two alignment notes that carry a confidence. It gives the count of uncertain loss
// runs out of all runs, then an optional margin clause. For example, runs 4 and uncertain_runs 1
// give "1 of its 4 loss runs could as well lie one place over".
std::string confidence_text(const notes::Confidence& c) {
    // The margin clause is added only when least_margin_ms is finite, so an infinite or NaN margin
    // drops it entirely. least_margin_bounded adds "more than" because the margin is then only a
    // lower bound.
    const std::string margin = std::isfinite(c.least_margin_ms)
                                   ? "; the least margin to the next best alignment is " +
                                         std::string(c.least_margin_bounded ? "more than " : "") +
                                         format_number(c.least_margin_ms, 2) + " ms"
                                   : "";
    return std::to_string(c.uncertain_runs) + " of its " + std::to_string(c.runs) +
           " loss runs could as well lie one place over" + margin;
}

// Each alternative's sentence. Overloads rather than one visitor with a
// chain of ifs, so a new kind of note without words does not compile.
std::string words(const notes::RecordDamaged& n) {
    // name and damage are inserted as they are, so the sentence reads only as well as the texts
    // the record reader gave.
    return "The " + whose(n.party) + " record (" + n.name + ") is damaged: " + n.damage +
           ". Only what it holds before that point is reported.";
}
std::string words(const notes::RecordUnfinished& n) {
    return "The " + whose(n.party) + " record (" + n.name +
           ") is unfinished: its run failed or was interrupted, so it has no summary and only the delays it holds "
           "are reported.";
}
std::string words(const notes::MoreReceived& n) {
    // extra is the surplus of arrivals over sends. With it the loss cannot be derived, so no loss
    // figure accompanies this note.
    return std::to_string(n.extra) +
           " more datagrams arrived than were sent (foreign senders or duplicates): the loss cannot be told.";
}
std::string words(const notes::LossUnknown&) {
    return "Loss is not known: it needs the summaries of both records.";
}
std::string words(const notes::TooFewArrivals&) {
    return "Fewer than two datagrams arrived: there is no arrival spacing, so no delay variation.";
}
std::string words(const notes::SenderWithoutDelays&) {
    return "The sender's record holds no delay value: there is no send spacing to compare the arrivals with.";
}
std::string words(const notes::MoreArrivalsThanSends&) {
    return "More datagrams arrived than the sender's record holds sends, so the arrivals are no subsequence of "
           "the sends: no delay variation is given.";
}
std::string words(const notes::ReceiverWaitIncluded&) {
    return "The receiver's elapsed time runs from pulsehub's own start and includes its wait for the first "
           "datagram, so its rate is a lower bound for the stream's.";
}
std::string words(const notes::BegunApart& n) {
    return "The two records began " + std::to_string(n.seconds) +
           " s apart by their clocks: they may not belong to one measurement.";
}
std::string words(const notes::AlignmentImpossible& n) {
    // short_read chooses which cause is named. sends_held is quoted only when the read was not
    // short, which matches values() giving null for it in that case.
    return "Not every datagram sent arrived, and the arrivals cannot be lined up with the sends (" +
           std::string(n.short_read ? "a record holds fewer delays than it did when first read"
                                    : "a gap of more than " + std::to_string(n.sends_held) +
                                          " sends between two arrivals") +
           "): no delay variation is given.";
}
std::string words(const notes::AlignmentUnsupported& n) {
    // spread_ms holds a low and high PDV spread when the alternative placements were evaluated.
    // Without it, the times alone could not tell the arrivals, and the other wording is used.
    if (n.spread_ms)
        return "Not every datagram sent arrived and the datagrams carry no sequence numbers; in the best alignment "
               "of arrivals with sends, " +
               confidence_text(n.confidence) + ", and the places they could take give PDV p95 - p50 from " +
               format_number(n.spread_ms->first, 3) + " to " + format_number(n.spread_ms->second, 3) +
               " ms, a range wider than the figure itself, so no delay variation is given.";
    return "Not every datagram sent arrived, the datagrams carry no sequence numbers, and the times do not tell "
           "which ones arrived: in the best alignment of arrivals with sends, " +
           confidence_text(n.confidence) +
           ". This is what a bottleneck that paces the arrivals whatever was sent, or a delay that swings by more "
           "than the send spacing, looks like. No delay variation is given rather than one built on a guess.";
}
std::string words(const notes::AlignmentInferred& n) {
    // Three flags each add an optional clause: maybe_unfinished, full_queue and ranged. Of these,
    // only maybe_unfinished is copied into the JSON values beside the confidence.
    return "Not every datagram sent arrived" + std::string(n.maybe_unfinished ? " (or a record is unfinished)" : "") +
           ", and the datagrams carry no sequence numbers: which ones arrived is inferred from the times, as the "
           "matching of arrivals with sends whose implied one-way delay changes least (no reordering assumed)" +
           (n.full_queue ? std::string(", each loss placed where a full queue drops it") : std::string()) +
           ". D, jitter, IPDV and PDV follow that alignment" +
           (n.ranged ? std::string(", and a figure that the other places of its uncertain loss runs change is given "
                                   "as its range over them")
                     : std::string()) +
           "; " + confidence_text(n.confidence) + ".";
}
std::string words(const notes::TraceClockBack& n) {
    // times is the count of timestamps lower than their predecessor in the trace named by trace.
    return std::to_string(n.times) + " times of " + n.trace +
           " lie before the one ahead of them (for the kernel's arrival stamps: the realtime clock was set back "
           "during the run); those spacings count as 0.";
}
std::string words(const notes::TraceOtherRun& n) {
    return "The " + whose(n.party) + " trace holds " + std::to_string(n.trace_datagrams) +
           " datagrams and the latest record of its log " + std::to_string(n.record_datagrams) +
           ": they are not of the same run.";
}
std::string words(const notes::RatesFromTrace& n) {
    return "The " + whose(n.party) + " rates are its trace's: in its record, " + n.record_reason + ".";
}
std::string words(const notes::RatesTooShort& n) {
    // traced chooses whether the sentence ends by pointing to --trace. That hint is offered only
    // when no trace was given.
    return "The " + whose(n.party) + " record gives no rate: " + n.reason +
           (n.traced ? "." : " (a trace, --trace, times the run in microseconds).");
}

// The values each sentence rests on, named as elsewhere in the JSON.
json values(const notes::RecordDamaged& n) {
    // Keys follow the field names used elsewhere in the JSON. ordered_json keeps them in this
    // insertion order.
    return {{"party", party_name(n.party)}, {"record", n.name}, {"damage", n.damage}};
}
json values(const notes::RecordUnfinished& n) { return {{"party", party_name(n.party)}, {"record", n.name}}; }
json values(const notes::MoreReceived& n) { return {{"extra", n.extra}}; }
json values(const notes::BegunApart& n) { return {{"seconds", n.seconds}}; }
json values(const notes::AlignmentImpossible& n) {
    // sends_held is written as null when short_read is set, since the sentence then does not rest
    // on it.
    return {{"short_read", n.short_read}, {"sends_held", n.short_read ? json(nullptr) : json(n.sends_held)}};
}
json values(const notes::AlignmentUnsupported& n) {
    // Starts from the confidence's own fields and adds the PDV spread as a two-element array [low,
    // high] only when it is known.
    json v = confidence_json(n.confidence);
    if (n.spread_ms) v["pdv_p95_minus_p50_ms"] = {n.spread_ms->first, n.spread_ms->second};
    return v;
}
json values(const notes::AlignmentInferred& n) {
    // full_queue and ranged change the wording but are not given here.
    json v = confidence_json(n.confidence);
    v["maybe_unfinished"] = n.maybe_unfinished;
    return v;
}
// trace is the name quoted in the sentence, and times is the count of spacings taken as 0.
json values(const notes::TraceClockBack& n) { return {{"trace", n.trace}, {"times", n.times}}; }
json values(const notes::TraceOtherRun& n) {
    return {{"party", party_name(n.party)},
            {"trace_datagrams", n.trace_datagrams},
            {"record_datagrams", n.record_datagrams}};
}
json values(const notes::RatesFromTrace& n) {
    return {{"party", party_name(n.party)}, {"record_reason", n.record_reason}};
}
json values(const notes::RatesTooShort& n) {
    return {{"party", party_name(n.party)}, {"reason", n.reason}, {"traced", n.traced}};
}
// Notes that are the judgement alone.
template <typename T>
json values(const T&) {
    return json::object();
}

}  // namespace

// The code is found by the active alternative's position in Note. It stays right only while the
// codes array lists the alternatives in the same order.
std::string_view note_code(const Note& note) { return codes[note.index()]; }

std::string note_text(const Note& note) {
    // The generic lambda lets overload resolution pick the words overload for the alternative's
    // type. Since words has no fallback, an alternative without one stops compilation.
    return std::visit([](const auto& n) { return words(n); }, note);
}

json note_json(const Note& note) {
    json j;
    // ordered_json keeps insertion order, so every note's object lists code, text and values in
    // that order.
    j["code"] = note_code(note);
    j["text"] = note_text(note);
    j["values"] = std::visit([](const auto& n) { return values(n); }, note);
    return j;
}

std::vector<Note> reader_notes(const Measurement& m) {
    // Starts from a copy of the measurement's own notes. The rate notes built below are appended
    // after them, sender side before receiver side.
    std::vector<Note> all = m.notes;
    for (const auto& [side, party] : {std::pair{&m.sent, Party::sender}, std::pair{&m.received, Party::receiver}}) {
        // An empty rate_reason means the record gave its rate itself, so the side adds no note.
        if (side->rate_reason.empty()) continue;
        // A reason together with a rate means the rate came from the trace instead. A reason
        // without a rate means no rate could be given at all.
        if (side->rate)
            all.push_back(notes::RatesFromTrace{party, side->rate_reason});
        else
            all.push_back(notes::RatesTooShort{party, side->rate_reason, traced(m)});
    }
    return all;
}

}  // namespace pulse::report
