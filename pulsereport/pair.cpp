// Stage 2, pair: the records of two files paired, and each pair read from
// its files or traces through the stages after it.
#include "pair.h"

#include <functional>
#include <memory>
#include <string>

#include "align_stream.h"
#include "figures.h"
#include "verdict.h"

namespace pulse::report {

namespace {

// What a pair's coarse counts may keep in memory to spare the reading
// again: the nibbles of a record of some 10^7 delays whose implied delay
// wanders, while the whole reading stays well within 16 MiB. A longer
// record goes on to read again.
constexpr std::size_t keep_budget_bytes = std::size_t(6) << 20;

// The first reading of a pair, from whatever the sources are.
Measurement measure_sources(Source& sent, Source& received, const LogRecord* sender_done,
                            const LogRecord* receiver_done, LogFile* sender_log, LogFile* receiver_log,
                            const std::string& sender_path, const std::string& receiver_path) {
    Histogram sent_counts, received_counts;
    Variation variation;
    KeepBudget budget{keep_budget_bytes};
    Histogram* const counts[] = {&sent_counts, &received_counts, &variation.d, &variation.relative};
    for (Histogram* h : counts) keep_values(*h, budget);
    read_exact(sent, received, sent_counts, received_counts, variation);
    for (Histogram* h : counts) count_kept(*h);
    Measurement m;
    m.sender_path = sender_path;
    m.receiver_path = receiver_path;
    if (sender_log != nullptr) finish_record(*sender_log, *sent.record);
    if (receiver_log != nullptr) finish_record(*receiver_log, *received.record);
    if (sent.trace != nullptr) finish_trace(*sent.trace, *sent.record);
    if (received.trace != nullptr) finish_trace(*received.trace, *received.record);
    if (sent.trace != nullptr) m.ticks_per_ms = 1000;
    m.sender = sender_done != nullptr ? *sender_done : *sent.record;
    m.receiver = receiver_done != nullptr ? *receiver_done : *received.record;
    m.direction = direction_of(m.sender.kind);
    // The client's record names the family; a server's trace does too.
    for (const LogRecord* record : {&m.sender, &m.receiver})
        if (record->address_family == 6) m.address_family = 6;
    m.sent = side_figures(m.sender, sent_counts, m.ticks_per_ms, m.address_family);
    m.received = side_figures(m.receiver, received_counts, m.ticks_per_ms, m.address_family);
    judge(m, sent_counts);
    if (m.alignment == Alignment::exact) {
        fill_variation(m, variation);
        m.skew = fit_skew(variation.envelope, m.ticks_per_ms);
    }
    // The verdict above took the coarse counts as they were, as it does
    // when they are read again; the figures are then made again from the
    // exact percentiles, as after a reading again.
    bool coarse = false, settled = true;
    for (Histogram* h : counts) {
        coarse = coarse || h->coarse;
        settled = settle_from_memory(*h) && settled;
    }
    if (coarse && settled) {
        m.sent = side_figures(m.sender, sent_counts, m.ticks_per_ms, m.address_family);
        m.received = side_figures(m.receiver, received_counts, m.ticks_per_ms, m.address_family);
        if (m.alignment == Alignment::exact) fill_variation(m, variation);
    }
    if (coarse && !settled)
        m.coarse = std::make_shared<CoarseCounts>(CoarseCounts{std::move(sent_counts), std::move(received_counts),
                                                               std::move(variation.d),
                                                               std::move(variation.relative)});
    return m;
}

// The pair's sources from the start once more, each counting into a
// scratch record; null when they cannot be read again.
using Rewind = std::function<bool(std::unique_ptr<Source>&, std::unique_ptr<Source>&)>;

// Reads the pair again, as often as its coarse counts need to find the
// values of their percentiles exactly (each reading narrows them by a
// factor of Histogram::coarse_size, so values of 64 bits need at most
// five), and puts the exact figures in place of the first reading's. When
// the pair cannot be read again the figures keep their stated bound.
void refine_counts(Measurement& m, const Rewind& rewind) {
    if (!m.coarse) return;
    CoarseCounts& c = *m.coarse;
    Histogram* counts[] = {&c.sent, &c.received, &c.d, &c.relative};
    Variation last;
    bool read = false;
    for (int reading = 0; reading < 5; ++reading) {
        bool any = false;
        for (Histogram* h : counts) any = refine_start(*h) || any;
        if (!any) break;
        std::unique_ptr<Source> sent, received;
        if (!rewind(sent, received)) break;
        // Only the histograms that wait for a reading count: the others are
        // given fresh ones to count into and throw away, and keep what an
        // earlier reading (or memory) found.
        Histogram spare_sent, spare_received;
        Variation v;
        v.envelope_wanted = false;
        const bool d_refining = c.d.refining, relative_refining = c.relative.refining;
        if (d_refining) v.d = std::move(c.d);
        if (relative_refining) v.relative = std::move(c.relative);
        read_exact(*sent, *received, c.sent.refining ? c.sent : spare_sent,
                   c.received.refining ? c.received : spare_received, v);
        if (d_refining) c.d = std::move(v.d);
        if (relative_refining) c.relative = std::move(v.relative);
        last = std::move(v);
        read = true;
    }
    for (Histogram* h : counts) {
        h->refining = false;
        h->targets.clear();
    }
    if (read) {
        m.sent = side_figures(m.sender, c.sent, m.ticks_per_ms, m.address_family);
        m.received = side_figures(m.receiver, c.received, m.ticks_per_ms, m.address_family);
        if (m.alignment == Alignment::exact) {
            last.d = std::move(c.d);
            last.relative = std::move(c.relative);
            fill_variation(m, last);
        }
    }
    m.coarse.reset();
}

}  // namespace

Measurement measure_records(LogFile& sender_log, LogRecord& sender, LogFile& receiver_log,
                            LogRecord& receiver) {
    const std::unique_ptr<Source> sent = std::make_unique<Source>();
    const std::unique_ptr<Source> received = std::make_unique<Source>();
    sent->log = &sender_log;
    sent->record = &sender;
    received->log = &receiver_log;
    received->record = &receiver;
    Measurement m = measure_sources(*sent, *received, nullptr, nullptr, &sender_log, &receiver_log,
                                    sender_log.name, receiver_log.name);
    return m;
}

bool alignment_settled(const Measurement& m) {
    return m.alignment != Alignment::inferred || (m.confidence.has_value() && m.leaning_due == 0);
}

bool figures_settled(const Measurement& m) { return alignment_settled(m) && !skew_pending(m); }

namespace {

// A source that reads its delays from `log`, counting into `scratch`.
std::unique_ptr<Source> file_source(LogFile& log, LogRecord& scratch) {
    std::unique_ptr<Source> source = std::make_unique<Source>();
    source->log = &log;
    source->record = &scratch;
    return source;
}

// A source that reads its delays from `trace`, counting into `scratch`.
std::unique_ptr<Source> trace_source(TraceFile& trace, LogRecord& scratch) {
    std::unique_ptr<Source> source = std::make_unique<Source>();
    source->trace = &trace;
    source->record = &scratch;
    return source;
}

// The first error of a pair of traces, if any.
std::string trace_error(const TraceFile& sender, const TraceFile& receiver) {
    return !sender.error.empty() ? sender.error : receiver.error;
}

// One more reading of a pair from the files, with read_rows or
// read_aligned as its alignment asks.
bool reread_pair(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs) {
    if (!reread_delays(sender_log, m.sender) || !reread_delays(receiver_log, m.receiver)) return false;
    LogRecord sender_scratch, receiver_scratch;
    const std::unique_ptr<Source> sent = file_source(sender_log, sender_scratch);
    const std::unique_ptr<Source> received = file_source(receiver_log, receiver_scratch);
    if (m.alignment == Alignment::inferred) read_aligned(*sent, *received, m, outputs);
    else read_rows(*sent, *received, m, outputs);
    finish_record(sender_log, sender_scratch);
    finish_record(receiver_log, receiver_scratch);
    return sender_log.error.empty() && receiver_log.error.empty();
}

}  // namespace

bool measure_again(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs) {
    // An inferred alignment is settled first: whether it holds decides what
    // the rows and the picture show.
    if (!alignment_settled(m)) {
        PairOutputs none;
        // The first aligned reading, then those that lean it each way, if due.
        do
            if (!reread_pair(sender_log, receiver_log, m, none)) return false;
        while (!alignment_settled(m));
        if (outputs.csv == nullptr && !outputs.picture && !skew_pending(m)) return true;
    }
    return reread_pair(sender_log, receiver_log, m, outputs);
}

void take_rates_from_traces(Measurement& logs, const Measurement& traces) {
    for (const auto& [side, record, traced, trace_record] :
         {std::tuple{&logs.sent, &logs.sender, &traces.sent, &traces.sender},
          std::tuple{&logs.received, &logs.receiver, &traces.received, &traces.receiver}}) {
        // Only the same run: a trace holds its program's latest run alone.
        if (!record->complete() || !trace_record->complete() || record->datagrams != trace_record->datagrams ||
            record->bytes != trace_record->bytes)
            continue;
        if (!side->rate && traced->rate) {
            side->rate = traced->rate;
            side->rate->source = RateSource::trace;
        }
        if (!side->stream_rate && traced->stream_rate) {
            side->stream_rate = traced->stream_rate;
            side->stream_rate->source = RateSource::trace;
        }
        if (side->spacing_source == RateSource::none && traced->spacing_source == RateSource::record) {
            // The trace's microseconds, in the record's milliseconds.
            Summary& s = side->spacing;
            s = traced->spacing;
            for (double* figure : {&s.min, &s.mean, &s.median, &s.p95, &s.p99, &s.max, &s.stddev}) *figure /= 1000;
            side->spacing_source = RateSource::trace;
        }
    }
}

Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path) {
    const std::unique_ptr<Source> sent = std::make_unique<Source>();
    const std::unique_ptr<Source> received = std::make_unique<Source>();
    for (LogRecord* record : {&sender, &receiver}) {
        record->delay_count = record->delays.size();
        record->first_delay = record->delays.empty() ? 0 : record->delays[0];
        record->delay_sum = 0;
        for (const std::uint32_t v : record->delays) record->delay_sum += v;
    }
    LogRecord sender_counted = sender, receiver_counted = receiver;
    sent->values = &sender.delays;
    sent->record = &sender_counted;
    received->values = &receiver.delays;
    received->record = &receiver_counted;
    Measurement m = measure_sources(*sent, *received, &sender, &receiver, nullptr, nullptr, sender_path,
                                    receiver_path);
    refine_counts(m, [&](std::unique_ptr<Source>& s, std::unique_ptr<Source>& r) {
        s = std::make_unique<Source>();
        r = std::make_unique<Source>();
        s->values = &sender.delays;
        r->values = &receiver.delays;
        s->record = &sender_counted;
        r->record = &receiver_counted;
        return true;
    });
    // As from the files: the alignment settled first, then the skew taken out.
    for (int reading = 0; reading < 5 && !figures_settled(m); ++reading) {
        const std::unique_ptr<Source> again_sent = std::make_unique<Source>();
        const std::unique_ptr<Source> again_received = std::make_unique<Source>();
        again_sent->values = &sender.delays;
        again_received->values = &receiver.delays;
        PairOutputs none;
        if (m.alignment == Alignment::inferred) read_aligned(*again_sent, *again_received, m, none);
        else read_rows(*again_sent, *again_received, m, none);
    }
    return m;
}

Measurement measure_read_before(LogFile& sender_log, const LogRecord& sender, LogFile& receiver_log,
                                const LogRecord& receiver) {
    Measurement m;
    if (!reread_delays(sender_log, sender) || !reread_delays(receiver_log, receiver)) return m;
    LogRecord sender_scratch, receiver_scratch;
    const std::unique_ptr<Source> sent = file_source(sender_log, sender_scratch);
    const std::unique_ptr<Source> received = file_source(receiver_log, receiver_scratch);
    m = measure_sources(*sent, *received, &sender, &receiver, &sender_log, &receiver_log, sender_log.name,
                        receiver_log.name);
    return m;
}

namespace {

std::string kind_phrase(LogKind kind) {
    return std::string(program_name(kind)) + " " + direction_name(direction_of(kind)) + " " +
           role_name(kind);
}

std::string no_record(const LogFile& log, std::int64_t which) {
    return log.name + ": holds " + std::to_string(log.record_count) +
           (log.record_count == 1 ? " record" : " records") + "; there is no record " +
           std::to_string(which);
}

// Whether the first records of the two files can begin a pair: both
// files are logs with a record, one the sender's and one the receiver's of
// the same direction. False with `error` set otherwise.
bool first_records_pair(const LogFile& first, NextRecord next_a, const LogFile& second, NextRecord next_b,
                        std::string& error) {
    if (next_a == NextRecord::failed || next_b == NextRecord::failed) {
        error = next_a == NextRecord::failed ? first.error : second.error;
        // One line: the message may go to a terminal whole.
        if (next_a == NextRecord::failed && next_b == NextRecord::failed) error += "; " + second.error;
        return false;
    }
    if (next_a == NextRecord::end || next_b == NextRecord::end) {
        error = (next_a == NextRecord::end ? first.name : second.name) + ": holds no record (the file is empty)";
        return false;
    }
    // Both files have a record now, and so a kind.
    const LogKind first_kind = *first.kind, second_kind = *second.kind;
    if (is_sender(first_kind) == is_sender(second_kind) || direction_of(first_kind) != direction_of(second_kind)) {
        error = first.name + " is a " + kind_phrase(first_kind) + " log and " + second.name + " is a " +
                kind_phrase(second_kind) +
                " log: a measurement pairs the sender's log with the receiver's log of the same "
                "direction (serverlogdown.txt with clientlogdown.txt, clientlogup.txt with "
                "serverlogup.txt)";
        return false;
    }
    return true;
}

// One side of a pair of files being read: the file, its record being read
// and what reading it next gave.
struct Side {
    LogFile& log;
    LogRecord& record;
    NextRecord& next;
};

// What the side-by-side reading leaves: the figures of the pairs that may
// be the one asked for, and every record of each file (without delays).
struct SideBySide {
    std::vector<Measurement> kept;
    std::vector<LogRecord> sent_records, received_records;
};

// Record i of the one file with record i of the other, side by side, as
// long as both have one: one reading for the usual case of two files with
// as many records each. The figures of the last few pairs are kept until it
// is known which of them was asked for (`record` as PairRequest's). Then
// the rest of the longer file.
void read_side_by_side(Side sender, Side receiver, std::int64_t record, SideBySide& read) {
    const bool every = record == 0;
    const std::size_t keep = record < 0 ? static_cast<std::size_t>(-record) : 1;
    while (sender.next == NextRecord::record && receiver.next == NextRecord::record) {
        Measurement m = measure_records(sender.log, sender.record, receiver.log, receiver.record);
        read.sent_records.push_back(m.sender);
        read.received_records.push_back(m.receiver);
        if (every || record < 0 || m.sender.index == static_cast<std::uint64_t>(record)) {
            if (!every && read.kept.size() == keep) read.kept.erase(read.kept.begin());
            read.kept.push_back(std::move(m));
        }
        sender.next = next_record(sender.log, sender.record);
        receiver.next = next_record(receiver.log, receiver.record);
    }
    for (auto [side, records] : {std::pair{&sender, &read.sent_records}, std::pair{&receiver, &read.received_records}}) {
        while (side->next == NextRecord::record) {
            finish_record(side->log, side->record);
            records->push_back(side->record);
            side->next = next_record(side->log, side->record);
        }
    }
}

// The first error of a pair of logs, if any.
std::string log_error(const LogFile& sender_log, const LogFile& receiver_log) {
    return !sender_log.error.empty() ? sender_log.error : receiver_log.error;
}

// The one pair asked for (`record`, not 0): kept from the side-by-side
// reading or, when the files hold different numbers of records, read again.
// False with `error` set when a file has no such record or cannot be read.
bool choose_pair(LogFile& sender_log, LogFile& receiver_log, std::int64_t record, SideBySide& read, Measurement& m,
                 std::string& error) {
    const std::uint64_t ns = read.sent_records.size(), nr = read.received_records.size();
    const std::uint64_t back = static_cast<std::uint64_t>(record < 0 ? -record : 0);
    for (const auto& [log, n] : {std::pair{&sender_log, ns}, std::pair{&receiver_log, nr}}) {
        if (record > 0 ? static_cast<std::uint64_t>(record) > n : back > n) {
            error = no_record(*log, record);
            return false;
        }
    }
    const std::uint64_t is = record > 0 ? static_cast<std::uint64_t>(record) : ns - back + 1;
    const std::uint64_t ir = record > 0 ? static_cast<std::uint64_t>(record) : nr - back + 1;
    bool found = false;
    for (Measurement& candidate : read.kept)
        if (candidate.sender.index == is && candidate.receiver.index == ir) {
            m = std::move(candidate);
            found = true;
        }
    if (found) return true;
    // The files hold different numbers of records: the pair asked for was
    // not read side by side, and is read again now.
    m = measure_read_before(sender_log, read.sent_records[is - 1], receiver_log, read.received_records[ir - 1]);
    error = log_error(sender_log, receiver_log);
    return error.empty();
}

// The reading again that a pair's coarse counts need, from its files.
void refine_logs(LogFile& sender_log, LogFile& receiver_log, Measurement& m) {
    if (!m.coarse) return;
    LogRecord sender_scratch, receiver_scratch;
    bool reread = false;
    refine_counts(m, [&](std::unique_ptr<Source>& s, std::unique_ptr<Source>& r) {
        if (reread) {
            finish_record(sender_log, sender_scratch);
            finish_record(receiver_log, receiver_scratch);
        }
        if (!reread_delays(sender_log, m.sender) || !reread_delays(receiver_log, m.receiver)) return false;
        reread = true;
        sender_scratch = LogRecord{};
        receiver_scratch = LogRecord{};
        s = file_source(sender_log, sender_scratch);
        r = file_source(receiver_log, receiver_scratch);
        return true;
    });
    if (reread) {
        finish_record(sender_log, sender_scratch);
        finish_record(receiver_log, receiver_scratch);
    }
}

}  // namespace

bool report_logs(LogFile& first, LogFile& second, PairRequest& request,
                 std::vector<Measurement>& out, std::string& error) {
    LogRecord a, b;
    NextRecord next_a = next_record(first, a);
    NextRecord next_b = next_record(second, b);
    if (!first_records_pair(first, next_a, second, next_b, error)) return false;
    const bool first_sends = is_sender(*first.kind);
    LogFile& sender_log = first_sends ? first : second;
    LogFile& receiver_log = first_sends ? second : first;
    SideBySide read;
    read_side_by_side(first_sends ? Side{first, a, next_a} : Side{second, b, next_b},
                      first_sends ? Side{second, b, next_b} : Side{first, a, next_a}, request.record, read);
    if (error = log_error(sender_log, receiver_log); !error.empty()) return false;

    std::vector<Measurement> chosen;
    if (request.record == 0) {
        chosen = std::move(read.kept);
    } else {
        Measurement m;
        if (!choose_pair(sender_log, receiver_log, request.record, read, m, error)) return false;
        chosen.push_back(std::move(m));
    }
    PairOutputs& outputs = request.outputs;
    for (Measurement& m : chosen) {
        refine_logs(sender_log, receiver_log, m);
        if (!log_error(sender_log, receiver_log).empty()) {
            error = log_error(sender_log, receiver_log);
            return false;
        }
        if (figures_settled(m) && outputs.csv == nullptr && !outputs.picture) continue;
        if (!measure_again(sender_log, receiver_log, m, outputs)) {
            error = log_error(sender_log, receiver_log);
            return false;
        }
    }
    for (Measurement& m : chosen) out.push_back(std::move(m));
    return true;
}

bool measure_traces(TraceFile& first, TraceFile& second, bool picture, Measurement& m, std::string& error) {
    if (is_sender(first.kind) == is_sender(second.kind) ||
        direction_of(first.kind) != direction_of(second.kind)) {
        error = first.name + " is a " + kind_phrase(first.kind) + " trace and " + second.name + " is a " +
                kind_phrase(second.kind) +
                " trace: a measurement pairs the sender's trace with the receiver's trace of the same "
                "direction";
        return false;
    }
    TraceFile& sender = is_sender(first.kind) ? first : second;
    TraceFile& receiver = is_sender(first.kind) ? second : first;
    LogRecord sent_record, received_record;
    const std::unique_ptr<Source> sent = trace_source(sender, sent_record);
    const std::unique_ptr<Source> received = trace_source(receiver, received_record);
    m = measure_sources(*sent, *received, nullptr, nullptr, nullptr, nullptr, sender.name, receiver.name);
    // A trace that cannot be read again (a pipe) keeps the stated bound.
    LogRecord sender_again, receiver_again;
    refine_counts(m, [&](std::unique_ptr<Source>& s, std::unique_ptr<Source>& r) {
        const std::string sender_error = sender.error, receiver_error = receiver.error;
        if (!rewind_trace_file(sender) || !rewind_trace_file(receiver)) {
            sender.error = sender_error;
            receiver.error = receiver_error;
            return false;
        }
        sender_again = LogRecord{};
        receiver_again = LogRecord{};
        s = trace_source(sender, sender_again);
        r = trace_source(receiver, receiver_again);
        return true;
    });
    for (const TraceFile* trace : {&sender, &receiver})
        if (trace->backwards > 0)
            m.notes.push_back(notes::TraceClockBack{trace->name, trace->backwards});
    if (error = trace_error(sender, receiver); !error.empty()) return false;
    // As for the logs: an inferred alignment is settled by a reading of its
    // own, then the picture is drawn by another.
    PairOutputs outputs;
    outputs.picture = picture;
    PairOutputs none;
    for (PairOutputs* pass : {&none, &none, &none, &none, &outputs}) {
        if (pass == &none ? alignment_settled(m) : !picture && !skew_pending(m)) continue;
        if (!rewind_trace_file(sender) || !rewind_trace_file(receiver)) {
            error = trace_error(sender, receiver);
            return false;
        }
        LogRecord sender_scratch, receiver_scratch;
        const std::unique_ptr<Source> again_sent = trace_source(sender, sender_scratch);
        const std::unique_ptr<Source> again_received = trace_source(receiver, receiver_scratch);
        if (m.alignment == Alignment::inferred) read_aligned(*again_sent, *again_received, m, *pass);
        else read_rows(*again_sent, *again_received, m, *pass);
        if (error = trace_error(sender, receiver); !error.empty()) return false;
    }
    return true;
}

}  // namespace pulse::report
