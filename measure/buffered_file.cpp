// The collected-text writer shared by the log and the trace.
#include "buffered_file.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace pulse {

void write_through(BufferedFile& out, const char* bytes, std::size_t length) {
    if (out.write_error != 0) return;
    if (std::fwrite(bytes, 1, length, out.file) != length) out.write_error = errno != 0 ? errno : EIO;
}

// Resets pending even when the write failed, because after a failure write_through drops every
// later byte anyway.
void drain(BufferedFile& out) {
    if (out.pending == 0) return;
    write_through(out, out.buffer, out.pending);
    out.pending = 0;
}

// Drains before writing straight through, so bytes reach the file in order. For example, 1000
// bytes with 65000 of 65536 pending drain first and are then copied, while 70000 bytes drain and
// go straight out.
void put(BufferedFile& out, const char* bytes, std::size_t length) {
    if (length > sizeof out.buffer - out.pending) {
        drain(out);
        if (length > sizeof out.buffer) {
            write_through(out, bytes, length);
            return;
        }
    }
    std::memcpy(out.buffer + out.pending, bytes, length);
    out.pending += length;
}

bool close_buffered(BufferedFile& out) {
    drain(out);
    platform::stop_ends_file_waits(out.file, false);
    // A close failure is kept only when no earlier write failed, so the first reason survives.
    if (std::fclose(out.file) != 0 && out.write_error == 0) out.write_error = errno != 0 ? errno : EIO;
    out.file = nullptr;
    return out.write_error == 0;
}

}  // namespace pulse
