// Lining up the arrivals of a measurement with its sends when datagrams
// were lost. The datagrams are identical and carry no sequence number, so
// the records say only how many arrived and when; which ones is inferred.
//
// The model: one path that does not reorder, so the arrivals are a
// subsequence of the sends. Each send has a time (the running sum of the
// sender's delays) and so has each arrival (the receiver's); matching
// arrival k to send j implies a one-way delay A(k) - T(j) up to an unknown
// offset. Of all monotone matchings the aligner looks for the one whose
// implied delay stays closest to its own slowly moving level: a lost
// datagram shows as an arrival that fits the next send but one, a queue
// that fills and drains as a level that moves. Costs are in milliseconds of
// distance from that level, plus a small price per datagram given up as
// lost, which settles ties towards no loss.
//
// It is a Viterbi search: per arrival a few candidate sends (those near the
// time the level predicts, and the few right after the previous match),
// each keeping its best predecessor and its own level. Decisions are
// committed once they are a window of arrivals old, so memory is fixed
// whatever the length of the records, and the records are fed in one pass,
// side by side, as the aligner asks for them.
#ifndef PULSEREPORT_ALIGN_H
#define PULSEREPORT_ALIGN_H

#include <cstdint>
#include <utility>
#include <vector>

// Candidate sends per arrival; arrivals held before the older half of them
// is committed; send times held.
// The window decides how far ahead the search looks before it commits:
// a stream shifted by a whole send is told from the true one mostly by its
// ends, so a record of up to a window of arrivals is aligned as a whole.
constexpr std::size_t align_states = 48;
constexpr std::size_t align_window = 4096;
constexpr std::size_t align_sends_held = 4096;

// One arrival and the send it was matched with.
struct AlignedArrival {
    std::uint64_t arrival = 0;      // 1-based, in the receiver's order
    std::uint64_t send = 0;         // 1-based, the sender's numbering
    std::uint64_t lost_before = 0;  // sends between the previous match (or the start) and this one
    std::int64_t delay = 0;         // arrival time - send time in ms; offset unknown
    // How much costlier (ms) the best alternative way of reaching this
    // match was: small when the loss before it could as well lie one
    // position over. Infinity when there was no alternative.
    double margin = 0;
    // How far (ms) the implied delay has lately kept from its level along
    // the matching: where it swings by a spacing or more (a stall, a
    // queue), the times cannot place a loss to the datagram.
    double spread = 0;
};

struct AlignState {
    std::uint64_t send = 0;
    double cost = 0;
    double level = 0;
    double spread = 0;  // average distance of the implied delay from the level
    double seen = 0;    // arrivals the level is an average of, up to its span
    bool alive = true;
};

// The aligner's whole state; fixed size after align_start. Use only
// through the functions below.
struct Aligner {
    std::int64_t known_loss = -1;

    // Send times of sends [first_held, sends], in a ring.
    std::vector<std::int64_t> send_time;
    std::uint64_t first_held = 1;
    std::uint64_t sends = 0;
    std::int64_t last_send_time = 0;
    bool sends_ended = false;

    std::uint64_t arrivals = 0;  // arrivals given
    std::int64_t last_arrival_time = 0;
    bool has_pending = false;    // arrival `arrivals` waits for sends
    bool arrivals_ended = false;

    // The current candidates (those of the latest arrival processed).
    std::vector<AlignState> frontier;
    std::size_t best = 0;

    // Per arrival in the window: its candidates' send, implied delay,
    // predecessor index and margin. Slot s of arrival k is (k - 1) % window.
    std::vector<std::uint64_t> node_send;
    std::vector<std::int64_t> node_delay;
    std::vector<std::uint16_t> node_pred;
    std::vector<float> node_margin;
    std::vector<float> node_spread;
    std::vector<std::uint8_t> node_alive;
    std::vector<std::uint16_t> node_count;
    std::uint64_t processed = 0;   // arrivals processed
    std::uint64_t committed = 0;   // arrivals committed
    std::uint64_t last_committed_send = 0;
    std::vector<std::uint16_t> trace;  // scratch for tracebacks
    std::vector<std::uint64_t> candidates;   // scratch
    std::vector<AlignState> next_frontier;   // scratch

    std::vector<AlignedArrival> out;  // committed, not yet taken
    std::size_t out_next = 0;

    bool failed = false;  // an arrival that no send could match: more arrivals than sends
    bool finished = false;
};

// Makes `a` ready for one pair of records. `known_loss` is sends - arrivals
// when both counts are known before the delays are fed (it bounds the
// search, and 0 forces the one-to-one matching); -1 when they are not.
void align_start(Aligner& a, std::int64_t known_loss);

// What the aligner needs next to make progress: the next arrival (when it
// has none waiting), else the next send (when the waiting arrival needs
// later sends to be placed, or all arrivals are in and the remaining sends
// are to be counted). Both false once both ends are given and everything
// is committed.
bool align_wants_arrival(const Aligner& a);
bool align_wants_send(const Aligner& a);

// Feed the sender's delays in order: each is the time since the previous
// send (the first, which runs from the sender's start mark, is not used).
void align_send(Aligner& a, std::uint32_t delay);
void align_sends_end(Aligner& a);

// Feed the arrivals in order: the first with any delay (it is not used),
// then each with the receiver's delay since the previous arrival.
void align_arrival(Aligner& a, std::uint32_t delay);
void align_arrivals_end(Aligner& a);

// Takes the next committed match into `out`; false when none is ready.
// Matches come out in arrival order, each once; after both ends were
// given, every arrival's match comes out (unless `a.failed`).
bool align_next(Aligner& a, AlignedArrival& out);

// Sends after the last match: lost when the receiver's record is
// complete, unknown otherwise. Valid once both ends are given.
std::uint64_t align_trailing_sends(const Aligner& a);

// The whole alignment of two delay sequences held in memory, for tests
// and small records: `send_delays` as the sender wrote them,
// `arrival_delays` as the receiver wrote them (one per arrival after the
// first). Returns the matches in arrival order; empty when the arrivals
// cannot be a subsequence of the sends.
std::vector<AlignedArrival> align_all(const std::vector<std::uint32_t>& send_delays,
                                      const std::vector<std::uint32_t>& arrival_delays,
                                      std::int64_t known_loss);

// What the matches say about the loss, gathered as they come out: where
// the losses were, as runs of sent-datagram numbers, and how sure their
// places are.
struct LossTally {
    std::uint64_t previous_send = 0;  // the latest match's send
    std::uint64_t lost = 0;
    std::uint64_t runs_total = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [first, last], 1-based; the first `run_limit`
    // Runs whose place is not sure: the match after them won by less than
    // `sure_margin_ms`, or the implied delay around them swung by
    // `sure_spread_ms` or more. And the least margin of any run.
    std::uint64_t uncertain_runs = 0;
    double least_margin = 0;  // infinity while there is no run
    std::uint64_t matches = 0;
};

constexpr std::size_t run_limit = 100000;
constexpr double sure_margin_ms = 1;
constexpr double sure_spread_ms = 1;

void tally_start(LossTally& t);
// Adds the next match (in arrival order).
void tally_match(LossTally& t, const AlignedArrival& m);
// Closes the tally after the last match: the sends after it are a run of
// their own when `trailing_lost` (the receiver's record is complete).
void tally_end(LossTally& t, std::uint64_t sends, bool trailing_lost);

#endif
