// pulsereport's run: what one command line asks for, carried out. The
// command line itself (its options, their checks, the help) is main.cpp's;
// this side reads the files, writes the outputs and prints the report.
#ifndef PULSEREPORT_RUN_H
#define PULSEREPORT_RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace pulse::report {

constexpr int exit_report = 0;
constexpr int exit_unusable = 1;  // a file that can't be read or holds no usable record
constexpr int exit_usage = 2;     // a wrong command line

// The command line, checked as a whole.
struct Options {
    std::vector<std::string> logs;
    std::string dir = ".";
    bool dir_given = false;
    std::int64_t record = -1;
    bool list = false;
    bool json = false;
    std::string csv;
    std::string svg;
    bool history = false;
    std::string trace_sender, trace_receiver;
    std::string mesh;
    std::string openmetrics;
};

// Guards the standard streams; once, before anything is printed.
void start_run();

// A message for the reader on standard error, on one line: a name in it
// reaches the terminal with its control characters shown, not acted on.
void error_line(const std::string& text);

// Carries out `options`; returns the exit status.
int run(const Options& options);

}  // namespace pulse::report

#endif
