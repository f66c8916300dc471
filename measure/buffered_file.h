// A file written through a block of text collected in memory: the log and
// the trace both write this way, so a line written between two datagrams
// costs a copy, not a library call.
#ifndef MEASURE_BUFFERED_FILE_H
#define MEASURE_BUFFERED_FILE_H

#include <cstddef>
#include <cstdio>

namespace pulse {

// `write_error` keeps the first failed write's errno, because a buffered
// write can fail long before anyone looks; after it nothing more is
// written, so a record never has a hole in the middle. Text collects in
// `buffer` (`pending` bytes) and reaches the file in whole blocks.
struct BufferedFile {
    std::FILE* file = nullptr;
    const char* name = "";
    int write_error = 0;
    std::size_t pending = 0;
    char buffer[1 << 16];
};

// Writes `length` bytes straight to the file, past the collected text;
// keeps the first failure's reason and writes nothing after it.
void write_through(BufferedFile& out, const char* bytes, std::size_t length);

// Hands the collected text to the file.
void drain(BufferedFile& out);

// Where the next `room` bytes (at most the buffer's size) go: after the
// collected text, once it has been handed off when too little room is left.
inline char* room_for(BufferedFile& out, std::size_t room) {
    if (sizeof out.buffer - out.pending < room) drain(out);
    return out.buffer + out.pending;
}

// Appends raw bytes to the collected text (or straight to the file when
// they would not fit in it at all).
void put(BufferedFile& out, const char* bytes, std::size_t length);

// Hands off what is collected, stops the stop-request watch on the file
// and closes it. True when all its text reached the file.
bool close_buffered(BufferedFile& out);

}  // namespace pulse

#endif
