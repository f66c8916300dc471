// The measurement core shared by pulsehub and pulsetap: the datagram link
// (endpoint, the three datagram kinds, markers, the end-marker burst), the
// measurement runs with their log records, and the command-line checks both
// programs make before they acquire anything.
#ifndef MEASURE_MEASURE_H
#define MEASURE_MEASURE_H

#include "allow.h"
#include "command_line.h"
#include "console.h"
#include "endpoint.h"
#include "link.h"
#include "numbers.h"
#include "runs.h"
#include "trace.h"
#include "verbose.h"

#endif
