// Names from outside (file and folder names, host names, a trace's header)
// put into each output as that output needs them. A name is bytes: it may
// hold control characters or bytes that are no UTF-8, and no output may be
// broken by it or pass it raw to a terminal.
#include <cstdio>

#include "report.h"

namespace pulse::report {

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when the bytes there
// are no valid (shortest-form, non-surrogate) sequence.
std::size_t utf8_length(const std::string& text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    const unsigned char d = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (length == 2 && c < 0xc2) return 0;
    if (length == 3 && ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0))) return 0;
    if (length == 4 && (c > 0xf4 || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90))) return 0;
    return length;
}

// A C0 or C1 control character, or DEL: what a terminal may act on.
bool is_control(const std::string& text, std::size_t i, std::size_t length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (length == 1) return c < 0x20 || c == 0x7f;
    return length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
}

void put_hex(std::string& out, unsigned char c) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

// `text` with every byte that is no UTF-8, and every control character
// when `controls`, written as \xHH; the rest as it is.
std::string hex_escaped(const std::string& text, bool controls) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        if (length == 0 || (controls && is_control(text, i, length))) {
            const std::size_t bad = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < bad; ++k) put_hex(out, static_cast<unsigned char>(text[i + k]));
            i += bad;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string terminal_text(const std::string& text) { return hex_escaped(text, true); }

std::string csv_field(const std::string& text) {
    const std::string valid = valid_utf8(text);
    if (valid.find_first_of(",\"\r\n") == std::string::npos) return valid;
    std::string out = "\"";
    for (const char c : valid) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string openmetrics_label(const std::string& text) {
    // The format escapes only these three; a byte that is no UTF-8 or a
    // control character is shown as the text \xHH, which keeps two names
    // that differ only there apart (a replacement character would make
    // them one label set, and the file invalid).
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else {
            const std::size_t length = utf8_length(text, i);
            if (length == 0 || is_control(text, i, length)) {
                const std::size_t bad = length == 0 ? 1 : length;
                for (std::size_t k = 0; k < bad; ++k) {
                    out += '\\';  // the backslash of \xHH, itself escaped
                    put_hex(out, static_cast<unsigned char>(text[i + k]));
                }
                i += bad;
                continue;
            }
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // XML 1.0 allows no C0 control but tab, line feed and carriage
        // return; a name's are replaced like the bytes that are no UTF-8.
        if (length == 0 || (c < 0x20 && c != '\t')) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++i;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace pulse::report
