// The whole report over two arbitrary log files: reading them side by side,
// the figures, and every output (text, JSON, the listing, the per-datagram
// rows, the picture, the history). Whatever the files hold, the report is
// made or refused with a message, never a crash; the JSON it prints always
// parses, however the file names or texts are encoded; and the rows come
// out one per datagram.
//
// Input: two bytes that say where the first file ends, a byte of switches,
// then the two files' bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report.h"

using namespace pulse::report;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Cookie {
    const std::uint8_t* data;
    std::size_t size, at;
};

ssize_t cookie_read(void* c, char* buffer, std::size_t size) {
    Cookie& cookie = *static_cast<Cookie*>(c);
    const std::size_t n = std::min(size, cookie.size - cookie.at);
    std::memcpy(buffer, cookie.data + cookie.at, n);
    cookie.at += n;
    return static_cast<ssize_t>(n);
}

// A stream over `data`: seekable, or like a pipe (no seek at all).
std::FILE* stream(const std::uint8_t* data, std::size_t size, bool pipe, Cookie& cookie) {
    cookie = {data, size, 0};
    if (pipe || size == 0) {
        cookie_io_functions_t io{};
        io.read = cookie_read;
        return fopencookie(&cookie, "rb", io);
    }
    return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

void check_json(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    check(!j.is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t split = std::min<std::size_t>(size - 3, (std::size_t(data[0]) << 8) | data[1]);
    const std::uint8_t switches = data[2];
    const std::uint8_t* first = data + 3;
    const std::uint8_t* second = first + split;
    const std::size_t second_size = size - 3 - split;
    // Names that are not UTF-8 must not break the JSON or the picture.
    const std::string first_name = (switches & 1) ? std::string("send\xff\xfe.txt") : "send.txt";
    const std::string second_name = "receive.txt";

    Cookie cookies[2];
    std::FILE* a = stream(first, split, switches & 2, cookies[0]);
    std::FILE* b = stream(second, second_size, switches & 4, cookies[1]);
    std::FILE* rows = std::tmpfile();
    if (a == nullptr || b == nullptr || rows == nullptr) std::abort();

    const std::unique_ptr<LogFile> log_a = std::make_unique<LogFile>();
    const std::unique_ptr<LogFile> log_b = std::make_unique<LogFile>();
    const bool opened = open_log_stream(a, first_name, *log_a) && open_log_stream(b, second_name, *log_b);
    PairRequest request;
    const std::int64_t records[] = {-1, 1, -2, 0};
    request.record = records[(switches >> 3) & 3];
    request.outputs.csv = rows;
    request.outputs.picture = true;
    std::vector<Measurement> measurements;
    std::string error;
    const bool reported = opened && report_logs(*log_a, *log_b, request, measurements, error);
    check(reported || !error.empty() || !opened);
    if (reported) {
        check(!measurements.empty());
        check(request.record == 0 || measurements.size() == 1);
        check_json(render_json(measurements));
        check(!render_text(measurements).empty());
        const std::string svg = render_svg(measurements);
        check(svg.find("</svg>") != std::string::npos);
        for (const Measurement& m : measurements) {
            check(m.d_count <= m.receiver.delay_count);
            const Lost* lost = counted_loss(m);
            check(lost == nullptr || !lost->percent || (*lost->percent >= 0 && *lost->percent <= 100));
            if (m.d_count > 0) {
                check(m.pdv_p50 >= 0 && m.pdv_p50 <= m.pdv_p95 && m.pdv_p95 <= m.pdv_p99);
                check(m.ipdv_p50 <= m.ipdv_p95 && m.ipdv_p95 <= m.ipdv_p99);
                check(m.jitter >= 0);
            }
        }
        if (request.record != 0) {
            // One row per datagram of the pair asked for.
            const Measurement& m = measurements[0];
            const std::uint64_t arrived = m.receiver.delay_line ? m.receiver.delay_count + 1 : 0;
            const std::uint64_t expected = std::max(m.sender.delay_count, arrived);
            check(!request.outputs.csv_failed);
            std::fflush(rows);
            std::rewind(rows);
            std::uint64_t lines = 0;
            for (int c; (c = std::fgetc(rows)) != EOF;) lines += c == '\n';
            check(lines == expected);
        }
    }
    close_log(*log_a);
    close_log(*log_b);
    std::fclose(a);
    std::fclose(b);
    std::fclose(rows);

    // The listing of either file, as text and JSON.
    Cookie again;
    std::FILE* listed = stream(first, split, false, again);
    LogScan scan;
    if (listed != nullptr && read_log_stream(listed, first_name, 0, true, scan)) {
        std::vector<LogScan> scans{scan};
        check_json(render_listing_json(scans));
        check(!render_listing_text(scans).empty());
    }
    if (listed != nullptr) std::fclose(listed);
    return 0;
}
