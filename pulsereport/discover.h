// Stage 2, pair (the files): finding the log files of a folder that make
// a pair and the traces beside them, and reading one pair of files.
//
// Contract: nothing is printed here; what went wrong is handed back as
// sentences, in the order it was found, for the caller to print. A file
// that is there but cannot be read counts as there (its reader says why).
#ifndef PULSEREPORT_DISCOVER_H
#define PULSEREPORT_DISCOVER_H

#include <string>
#include <utility>
#include <vector>

#include "measurement.h"
#include "pair.h"

namespace pulse::report {

// The sender's and the receiver's file of one measurement.
using FilePair = std::pair<std::string, std::string>;

// `name` in folder `dir` ("." or "" for the current folder: the name alone).
std::string join_path(const std::string& dir, const char* name);
// Whether something is at `path`, without opening it.
bool exists(const std::string& path);

// The log files of `dir` under the default names, in the order the
// programs' modes are listed (for --list).
std::vector<std::string> logs_in(const std::string& dir);

// The pairs of log files of `dir` under the default names: download
// (serverlogdown.txt with clientlogdown.txt), then upload. A file without
// its partner is a problem; any_file says whether any was there at all.
struct FoundPairs {
    std::vector<FilePair> pairs;
    std::vector<std::string> problems;
    bool any_file = false;
};
FoundPairs log_pairs_in(const std::string& dir);

// For each pair of logs, the traces beside them under the default names
// (empty names where either is missing).
std::vector<FilePair> traces_beside(const std::vector<FilePair>& pairs);

// Reads one pair of log files into `measurements`; false with the reasons
// appended to `errors`.
bool read_log_pair(const std::string& first, const std::string& second, PairRequest& request,
                   std::vector<Measurement>& measurements, std::vector<std::string>& errors);

// The figures of a pair of traces, appended to `measurements`. When
// `log_figures` (the latest records of the logs the traces lie beside) is
// given, a trace that does not count what its record counts is said to be
// of another run, and where the records' milliseconds are too few for a
// rate, the log's figures take the trace's.
bool read_trace_pair(const std::string& first, const std::string& second, bool picture, Measurement* log_figures,
                     std::vector<Measurement>& measurements, std::vector<std::string>& errors);

}  // namespace pulse::report

#endif
