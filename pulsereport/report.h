// pulsereport: reads the log records that pulsehub and pulsetap append,
// pairs the sending side of a measurement with its receiving side, and says
// how much was lost and how the spacing of the stream changed on the way.
//
// The library's public face. It is split the way the data flows, a file
// and a header for each stage:
//   parse    parse.h: a log file into records; the reader's own side in
//            parse_reader.h, parse_reader.cpp (buffered input, lines,
//            numbers, headers), parse.cpp (a record's head and summary),
//            parse_delays.cpp (its delay values, streamed), parse_scan.cpp
//            (a whole file at once); trace.h, trace.cpp  a trace into a record
//   pair     pair.h, pair.cpp                        which records go together, read side by side
//   align    align.h, align.cpp; align_stream.h, align_stream.cpp
//                                                    the per-datagram loops and the inferred alignment
//   figures  figures.h, figures.cpp                  statistics and rates
//   verdict  verdict.h, verdict.cpp                 loss, the alignment that holds, the notes
//   render   render.h, render.cpp (text, JSON, CSV), render_svg.cpp (SVG),
//            render_notes.cpp (the notes worded),
//            render_wording.h (names every output shares); text.h, text.cpp
// discover.h finds the files that make a pair; measurement.h holds what
// the stages hand on, note.h the notes as data (a code and its values);
// mesh.h reads a mesh of hosts (mesh_read.cpp) and renders it
// (mesh_render.cpp); output.h writes a file safely. The program itself:
// main.cpp reads the command line, run.h, run.cpp carry it out.
#ifndef PULSEREPORT_REPORT_H
#define PULSEREPORT_REPORT_H

#include "measurement.h"
#include "pair.h"
#include "parse.h"
#include "render.h"
#include "text.h"
#include "trace.h"

#endif
