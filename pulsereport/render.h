// Stage 6, render: a measurement's figures as text, JSON, CSV or SVG, and
// the history of many runs.
//
// Contract: pure functions from figures to text; nothing is read or judged
// here, only worded. Names from outside are escaped as each format needs
// (text.h).
#ifndef PULSEREPORT_RENDER_H
#define PULSEREPORT_RENDER_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.h"
#include "parse.h"

namespace pulse::report {

std::string render_text(const std::vector<Measurement>& measurements);
std::string render_json(const std::vector<Measurement>& measurements);
// The same JSON handed on in pieces as it is made, so that a long list of
// loss runs is never held whole as text; false as soon as the sink refuses
// a piece.
using JsonSink = std::function<bool(std::string_view)>;
bool render_json(const std::vector<Measurement>& measurements, const JsonSink& sink);
std::string render_listing_text(const std::vector<LogScan>& scans);
std::string render_listing_json(const std::vector<LogScan>& scans);

// The first line of the per-datagram rows; the rows themselves are written
// while a pair is read (PairOutputs).
extern const char csv_heading[];

// A picture of each measurement (read with PairOutputs::picture): the
// delays as sent and as received against time, with inferred losses
// marked, D against time, and how often each delay occurred.
std::string render_svg(const std::vector<Measurement>& measurements);

// --history: every pair of records of one pair of log files (record i of
// the one with record i of the other), one row each.
struct History {
    Direction direction = Direction::download;
    std::string sender_path, receiver_path;
    std::vector<Measurement> runs;
};

std::string render_history_text(const std::vector<History>& histories);
std::string render_history_json(const std::vector<History>& histories);
std::string render_history_csv(const std::vector<History>& histories);
// Loss, jitter and PDV p95 - p50 across the runs, a panel each.
std::string render_history_svg(const std::vector<History>& histories);

// A note as one sentence for the reader.
std::string note_text(const Note& note);

// The notes of a measurement as its reader gets them: the judges' notes,
// then why a side's rates are missing or come from its trace.
std::vector<Note> reader_notes(const Measurement& m);

// Decimal text of a figure for people: at most `decimals` places, no
// trailing zeros.
std::string format_number(double value, int decimals);

}  // namespace pulse::report

#endif
