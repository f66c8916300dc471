// Names from outside as each output format needs them.
#ifndef PULSEREPORT_TEXT_H
#define PULSEREPORT_TEXT_H

#include <cstddef>
#include <string>

namespace pulse::report {

// A name from outside (a file, a folder, a host) as each output needs it
// (text.cpp). A name is bytes: it may hold control characters and bytes
// that are no UTF-8.
// Every byte that is no UTF-8 replaced with U+FFFD (JSON does the same).
std::string valid_utf8(const std::string& text);
// For a terminal: control characters and bytes that are no UTF-8 as \xHH.
std::string terminal_text(const std::string& text);
// One CSV field (RFC 4180): valid UTF-8, quoted when it holds a comma, a
// quote, a carriage return or a line feed.
std::string csv_field(const std::string& text);
// An OpenMetrics label value: \\, \" and \n escaped; control characters
// and bytes that are no UTF-8 as the text \xHH.
std::string openmetrics_label(const std::string& text);
// XML character data or an attribute value: markup escaped, control
// characters and bytes that are no UTF-8 replaced with U+FFFD.
std::string xml_escape(const std::string& text);

// A column of a text table: `text` padded with spaces to `width`, or
// followed by one space when it is as wide or wider.
std::string pad(const std::string& text, std::size_t width);

}  // namespace pulse::report

#endif
