// Stage 5, verdict: what the two records allow to be said (loss, which
// alignment holds) and the notes that explain it to the reader.
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>


namespace pulse::report {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Seconds of a begin time as written ("Sun Dec 13 15:40:53 2026"), counted
// as if the local time were universal time: good only for differences
// between two texts of the same time zone.
bool time_text_seconds(const std::string& text, long long& seconds) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (text.size() < 24) return false;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (text.compare(4, 3, months + 3 * i, 3) == 0) month = i + 1;
    if (month == 0) return false;
    const unsigned day = static_cast<unsigned>(std::atoi(text.c_str() + 8));
    const long long year = std::atoll(text.c_str() + 20);
    const int hour = std::atoi(text.c_str() + 11);
    const int minute = std::atoi(text.c_str() + 14);
    const int second = std::atoi(text.c_str() + 17);
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string record_name(const std::string& path, const LogRecord& record) {
    return path + " record " + std::to_string(record.index);
}


// The median of the sender's spacing without its first delay, which runs
// from the start mark rather than from a send.
double sender_median(const LogRecord& sender, const Histogram& counts) {
    // Counted coarsely, the first delay cannot be taken out: among so many
    // values it moves the median by one rank at most.
    if (sender.delay_count < 2 || counts.coarse) return summarize(counts).median;
    Histogram spacing = counts;
    add(spacing, sender.first_delay);  // makes sure it has a place, then takes two away
    const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(sender.first_delay) - spacing.base);
    if (at < spacing.dense.size()) {
        spacing.dense[at] -= 2;
    } else {
        spacing.sparse[sender.first_delay] -= 2;
        if (spacing.sparse[sender.first_delay] == 0) spacing.sparse.erase(sender.first_delay);
    }
    spacing.count -= 2;
    return summarize(spacing).median;
}

// A note for each record that is damaged or unfinished.
void judge_records(Measurement& m) {
    for (const LogRecord* record : {&m.sender, &m.receiver}) {
        const bool is_send = record == &m.sender;
        const std::string& path = is_send ? m.sender_path : m.receiver_path;
        const std::string name = m.ticks_per_ms != 1 ? path : record_name(path, *record);
        const Party party = is_send ? Party::sender : Party::receiver;
        if (record->damage)
            m.notes.push_back(notes::RecordDamaged{party, name, record->damage->text});
        else if (!record->complete())
            m.notes.push_back(notes::RecordUnfinished{party, name});
    }
}

// Loss needs both summaries; more arrivals than sends is no loss at all.
void judge_loss(Measurement& m) {
    const LogRecord& sender = m.sender;
    const LogRecord& receiver = m.receiver;
    if (!sender.complete() || !receiver.complete()) {
        m.notes.push_back(notes::LossUnknown{});
        return;
    }
    const std::uint64_t sent = sender.datagrams.value_or(0), received = receiver.datagrams.value_or(0);
    if (received > sent) {
        const std::uint64_t extra = received - sent;
        m.loss = Surplus{extra};
        m.notes.push_back(notes::MoreReceived{extra});
        return;
    }
    Lost lost{sent - received, std::nullopt};
    if (sent > 0) lost.percent = 100.0 * static_cast<double>(lost.count) / static_cast<double>(sent);
    m.loss = lost;
}

// With every datagram there, arrival k+1 belongs to send k+1, and the
// receiver's k-th delay (arrivals k, k+1) meets the sender's (k+1)-th
// delay (sends k, k+1); the sender's first delay, from its start mark,
// has no partner. Otherwise which arrival belongs to which send is
// unknown, since datagrams carry no sequence number.
void judge_alignment(Measurement& m, const Histogram& sent_counts) {
    const LogRecord& sender = m.sender;
    const LogRecord& receiver = m.receiver;
    const bool aligned = counted_loss(m) != nullptr && counted_loss(m)->count == 0 &&
                         receiver.delay_count + 1 == sender.delay_count;
    if (receiver.delay_count == 0) {
        m.alignment = Alignment::none;
        m.notes.push_back(notes::TooFewArrivals{});
    } else if (aligned) {
        m.alignment = Alignment::exact;
        m.loss_runs.emplace();
    } else if (sender.delay_count == 0) {
        m.alignment = Alignment::none;
        m.notes.push_back(notes::SenderWithoutDelays{});
    } else if (surplus(m) != nullptr || receiver.delay_count + 1 > sender.delay_count) {
        m.alignment = Alignment::none;
        m.notes.push_back(notes::MoreArrivalsThanSends{});
    } else {
        // The second reading (read_aligned) decides whether the times
        // support the alignment it infers.
        m.alignment = Alignment::inferred;
        m.reference_spacing = sender_median(sender, sent_counts);
    }
}

// What the reader should know of how the two records came about.
void judge_context(Measurement& m) {
    const LogRecord& sender = m.sender;
    const LogRecord& receiver = m.receiver;
    // pulsehub takes its start mark before its socket exists in upload mode,
    // so its elapsed time holds all the waiting for the client.
    if (receiver.kind == LogKind::server_upload && receiver.complete())
        m.notes.push_back(notes::ReceiverWaitIncluded{});

    long long send_begin = 0, receive_begin = 0;
    if (time_text_seconds(sender.begin_time.value_or(""), send_begin) &&
        time_text_seconds(receiver.begin_time.value_or(""), receive_begin) &&
        std::llabs(send_begin - receive_begin) > 300)
        m.notes.push_back(notes::BegunApart{static_cast<std::uint64_t>(std::llabs(send_begin - receive_begin))});
}

}  // namespace

// Loss, the alignment the two records allow, and the notes that explain
// them, in the order the reader meets them; D itself comes from the reading.
void judge(Measurement& m, const Histogram& sent_counts) {
    judge_records(m);
    judge_loss(m);
    judge_alignment(m, sent_counts);
    judge_context(m);
}

}  // namespace pulse::report
