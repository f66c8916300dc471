// The two programs as this suite's build names them (the memcheck build
// names wrappers that run them under valgrind), and the end marker they
// exchange. Only the test programs see these names, not the harness.
#ifndef TESTS_RELIABILITY_PROGRAMS_H
#define TESTS_RELIABILITY_PROGRAMS_H

#include <string>

#include "support/support.h"

namespace reliability {

inline const std::string hub = PULSEHUB_BIN;
inline const std::string tap = PULSETAP_BIN;
inline const std::string end_marker_bytes = testing_support::with_nul("THE END\r\n");

}  // namespace reliability

#endif
