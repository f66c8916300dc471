// Every file pulsereport writes goes through here. A report is written
// beside its target and renamed onto it, so that a reader never sees half
// of it and a file planted where the temporary goes is never followed; a
// target that is no regular file (a FIFO, a terminal, /dev/null) is
// written as it is, never replaced; "-" is the standard output. And since
// the names a user gives can name the same file in many ways (a link, a
// "..", a path to a folder above), whether two names are one file is told
// by identity (device and inode), not by name.
#ifndef PULSEREPORT_OUTPUT_H
#define PULSEREPORT_OUTPUT_H

#include <cstdio>
#include <string>

namespace pulse::report {

// What an output's name stands for, before anything is written.
enum class OutputKind {
    standard_output,  // "-", or the file the standard output already is
    replace,          // a regular file, or none yet: written beside it and renamed
    in_place,         // a FIFO or a character device: written as it is
};

struct Output {
    std::string option;  // "--csv", for messages
    std::string path;    // as given
    OutputKind kind = OutputKind::replace;
    std::string target;  // where the rename goes: `path` with its links resolved
    bool keep_mode = false;
    unsigned mode = 0;   // the permissions of the file replaced
    // While it is written.
    std::FILE* file = nullptr;
    std::string temporary;
};

// Looks at what `out.path` names and sets out.kind and out.target. False
// with `error` set when it is nothing a report can be written to (a
// folder, a block device, a socket): a wrong command line.
bool examine_output(Output& out, std::string& error);

// Opens the output for writing. A FIFO waits here for its reader. False
// with `error` set ("path: reason") on failure.
bool open_output(Output& out, std::string& error);
// Finishes it: flushed, closed, and renamed onto its target. False with
// `error` set on failure, and the target is then as it was.
bool commit_output(Output& out, std::string& error);
// Gives it up: the temporary is removed, the target is as it was.
void abandon_output(Output& out);
// open_output, the text, commit_output.
bool write_output(Output& out, const std::string& text, std::string& error);

// Whether two existing paths are one file (links followed).
bool same_file(const std::string& a, const std::string& b);
// Whether two outputs would land on one file: by identity when both exist,
// else by their absolute, normalised paths.
bool same_place(const std::string& a, const std::string& b);
// Whether `path` would lie inside `folder` (an existing folder), at any
// depth: its folder or one above it is `folder`, by identity.
bool lies_inside(const std::string& path, const std::string& folder);
// Whether `path` names the file the standard output is.
bool is_standard_output(const std::string& path);

// Before anything is opened: a standard stream that was closed is opened
// on the null device, so that no file opened later takes its number (and
// a report meant for the standard output never lands in it). Returns
// whether the standard output was closed.
bool guard_standard_streams();

}  // namespace pulse::report

#endif
