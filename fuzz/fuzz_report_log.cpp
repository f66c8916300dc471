// The report tool's log parser over arbitrary file contents. A log is
// appended by runs that may have stopped anywhere, and may be damaged or not
// a log at all: the parser must either give records that agree with
// themselves, or refuse with a message, and never crash. Reading the last
// record by counting from the end (which goes back in the file) must give
// the same record as asking for it by number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report.h"

using namespace pulse::report;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool scan(const std::uint8_t* data, std::size_t size, std::int64_t which, bool list, LogScan& out) {
    // fmemopen refuses a zero-length buffer; an empty file is a file all the same.
    static const char nothing = 0;
    std::FILE* file = fmemopen(size > 0 ? const_cast<std::uint8_t*>(data) : (std::uint8_t*)&nothing,
                               size > 0 ? size : 1, "rb");
    if (file == nullptr) return false;
    if (size == 0) std::fgetc(file);
    const bool ok = read_log_stream(file, "fuzz", which, list, out);
    std::fclose(file);
    return ok;
}

void check_record(const LogRecord& r) {
    if (!r.delays.empty()) check(r.delays.size() == r.delay_count);
    if (r.complete()) check(r.datagrams && r.elapsed_ticks);
    if (r.delay_count > 0) check(r.delay_line.has_value());
}

bool same(const LogRecord& a, const LogRecord& b) {
    return a.kind == b.kind && a.index == b.index && a.line == b.line &&
           a.delay_count == b.delay_count && a.delays == b.delays &&
           a.datagrams == b.datagrams && a.bytes == b.bytes && a.elapsed_ticks == b.elapsed_ticks &&
           a.begin_time == b.begin_time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LogScan listing;
    const bool listed = scan(data, size, 0, true, listing);
    check(listed == listing.error.empty());
    if (!listed) return 0;
    check(listing.record_count >= 1);
    check(listing.listing.size() == listing.record_count);
    for (std::size_t i = 0; i < listing.listing.size(); ++i) {
        check(listing.listing[i].index == i + 1);
        check_record(listing.listing[i]);
    }

    LogScan last, numbered;
    const bool by_end = scan(data, size, -1, false, last);
    const bool by_number = scan(data, size, static_cast<std::int64_t>(listing.record_count), false, numbered);
    check(by_end && by_number);
    check(last.chosen && numbered.chosen);
    check_record(*last.chosen);
    check(same(*last.chosen, *numbered.chosen));
    check(last.chosen->index == listing.record_count);
    return 0;
}
