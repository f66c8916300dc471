// Stage 2, pair: which record of the sender's file goes with which of the
// receiver's, and the reading of each pair from its files or traces.
//
// Contract: the two files are read side by side, each delay once, unless
// the summaries show that the exact pairing (arrival k with send k) does
// not hold; then the pair is read again with the inferred alignment.
// Files that are no pair (two senders, two directions) are refused with a
// sentence that says so.
#ifndef PULSEREPORT_PAIR_H
#define PULSEREPORT_PAIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "measurement.h"
#include "parse.h"
#include "trace.h"

namespace pulse::report {

// The figures of the record pair at which `sender` and `receiver` stand
// (both just past next_record), reading them side by side to their ends:
// every delay is read once. The pairing assumed is the exact one (arrival
// k+1 with send k+1); when the summaries then show that it does not hold,
// the caller goes back (reread_delays) and calls measure_again.
Measurement measure_records(LogFile& sender_log, LogRecord& sender, LogFile& receiver_log,
                            LogRecord& receiver);

// Reads a pair whose records were read before once more, now with the
// alignment their summaries call for, the CSV rows and the picture.
// False with an error in the log when a file cannot be read again.
bool measure_again(LogFile& sender_log, LogFile& receiver_log, Measurement& m, PairOutputs& outputs);

// True when the figures of `m` (read under the exact pairing) stand as
// they are, and no second reading is needed for the alignment.
bool alignment_settled(const Measurement& m);

// True when, besides, no clock skew waits to be taken out of them.
bool figures_settled(const Measurement& m);

// The first reading of a pair of records that were read before (their
// files have gone on since).
Measurement measure_read_before(LogFile& sender_log, const LogRecord& sender, LogFile& receiver_log,
                                const LogRecord& receiver);

// What to report of a pair of log files.
struct PairRequest {
    std::int64_t record = -1;  // as --record: N-th, or from the end; 0 for every pair
    PairOutputs outputs;       // for the pair asked for
};

// Reads the sender's and the receiver's log (in either order; their
// headers tell which is which) side by side, and appends to `out` the
// figures of the record pair asked for, or of every pair (record i with
// record i). False with `error` set when a file cannot be read or holds no
// such record, or the files are no pair. A failed write of the rows is
// told by request.outputs.csv_failed.
bool report_logs(LogFile& first, LogFile& second, PairRequest& request,
                 std::vector<Measurement>& out, std::string& error);

// Where the log records' millisecond times are too short to give a rate
// and the traces of the same run (the same counts) give one, the log's
// figures take the traces' rate, marked as such.
void take_rates_from_traces(Measurement& logs, const Measurement& traces);

// Computes every figure of one measurement from two records held in
// memory (tests): the same as reading them from their files.
Measurement measure_pair(LogRecord sender, const std::string& sender_path, LogRecord receiver,
                         const std::string& receiver_path);

// The figures of a measurement from the sending and the receiving side's
// traces (in either order), in microseconds, with the picture when
// `outputs.picture` (the rows per datagram are the logs'). False with
// `error` set when a trace cannot be read or the two are no pair.
bool measure_traces(TraceFile& first, TraceFile& second, bool picture, Measurement& m, std::string& error);

}  // namespace pulse::report

#endif
