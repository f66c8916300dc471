// Two arbitrary traces through the report: the reading, the figures in
// microseconds with the picture, and the text, JSON and SVG. Whatever the
// files hold, the figures are made or refused with a message, never a
// crash, and the JSON always parses.
//
// Input: two bytes that say where the first file ends, then the two
// files' bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "report.h"

using namespace pulse::report;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string made_folder;

void remove_folder() {
    for (const char* file : {"/a.trace", "/b.trace"}) unlink((made_folder + file).c_str());
    rmdir(made_folder.c_str());
}

// A folder of this process's own for the two files, made once and removed
// when the process ends.
const std::string& folder() {
    if (made_folder.empty()) {
        char name[] = "/tmp/fuzz-trace.XXXXXX";
        check(mkdtemp(name) != nullptr);
        made_folder = name;
        std::atexit(remove_folder);
    }
    return made_folder;
}

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(data, 1, size, file) == size);
    check(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t split = (static_cast<std::size_t>(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (split > size) split = size;
    const std::string first = folder() + "/a.trace", second = folder() + "/b.trace";
    write(first, data, split);
    write(second, data + split, size - split);

    const std::unique_ptr<TraceFile> a = std::make_unique<TraceFile>(), b = std::make_unique<TraceFile>();
    Measurement m;
    std::string error;
    const bool opened = open_trace_file(first, *a) && open_trace_file(second, *b);
    const bool ok = opened && measure_traces(*a, *b, true, m, error);
    close_trace_file(*a);
    close_trace_file(*b);
    if (!opened) check(!a->error.empty() || !b->error.empty());
    if (opened && !ok) check(!error.empty());
    if (!ok) return 0;
    check(m.ticks_per_ms == 1000);
    const std::vector<Measurement> ms{m};
    render_text(ms);
    render_svg(ms);
    check(!nlohmann::json::parse(render_json(ms), nullptr, false).is_discarded());
    return 0;
}
