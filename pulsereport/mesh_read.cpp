// A mesh of measurements read from its folders: a run folder of pair
// folders, each pair's logs reported as a cell of figures.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mesh.h"

namespace pulse::report {

namespace fs = std::filesystem;

namespace {

// Turns a results folder into MeshRun values. read_mesh decides whether the folder given is itself
// one run or holds several runs. read_run walks each run's SERVER__CLIENT folders, and read_cell
// turns each direction's pair of logs, or its failure note, into a MeshCell through open_log,
// report_logs and fill_cell. Each direction's cell starts as a copy of one that already holds the
// pair's host names. Hosts, cells and runs are sorted before return so that the renderers see an
// order independent of directory listing, and this array puts download before upload wherever both
// are tried.
const Direction directions[] = {Direction::download, Direction::upload};

// The pair folder's separator: host names never hold two underscores in a
// row (the playbook refuses such names), so the first "__" splits.
const char pair_separator[] = "__";

// Accepts a name only when both parts are non-empty, the client holds no further "__" and the two
// names differ: "a__b" gives server "a" and client "b", while "a__b__c", "__b", "a__" and "a__a"
// are refused. The outputs may already be written when false is returned.
bool split_pair(const std::string& name, std::string& server, std::string& client) {
    const std::size_t at = name.find(pair_separator);
    if (at == std::string::npos || at == 0 || at + 2 >= name.size()) return false;
    server = name.substr(0, at);
    client = name.substr(at + 2);
    return client.find(pair_separator) == std::string::npos && server != client;
}

// In a download the server sends and the client receives, and in an upload the reverse, so these
// pick which of a pair folder's logs is the sender's and which the receiver's.
LogKind sender_kind(Direction d) { return d == Direction::download ? LogKind::server_download : LogKind::client_upload; }
LogKind receiver_kind(Direction d) { return d == Direction::download ? LogKind::client_download : LogKind::server_upload; }

// A note from the playbook on one line: its lines joined, bytes that are
// no printable text replaced, and cut at a length a table can hold.
std::string read_note(const fs::path& path) {
    std::string text;
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    // An unreadable note still yields a failure text carrying the system's reason, so the cell is
    // reported as failed instead of being dropped.
    if (file == nullptr) return std::string("the note ") + path.string() + " cannot be read: " + std::strerror(errno);
    char buffer[2048];
    // Only the first 2048 bytes are read; when they fill the buffer, " ..." is appended because
    // more may have followed.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    bool space = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        // Each run of whitespace becomes one space, and only between words: space is set only once
        // text holds something and is written only before the next printable byte, so "\n  bad
        // link\n" gives "bad link".
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !text.empty();
            continue;
        }
        if (space) text += ' ';
        space = false;
        // Other control bytes and DEL become '?'; bytes of 0x80 and above pass through unchanged.
        text += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (n == sizeof buffer) text += " ...";
    return text.empty() ? "failed (the note gives no reason)" : text;
}

// One direction of a pair folder. Absent when neither a record nor a note
// is there: that direction was not measured.
bool read_cell(const fs::path& folder, Direction d, MeshCell& cell) {
    // Per direction a pair folder may hold a note named after the direction with ".failed" and the
    // two logs under their default names; a note outranks any logs beside it.
    const fs::path note = folder / (std::string(direction_name(d)) + ".failed");
    const fs::path send = folder / default_log_name(sender_kind(d));
    const fs::path receive = folder / default_log_name(receiver_kind(d));
    std::error_code ec;
    const bool has_note = fs::exists(note, ec), has_send = fs::exists(send, ec), has_receive = fs::exists(receive, ec);
    // Nothing at all for this direction means it was not measured, and the caller adds no cell.
    if (!has_note && !has_send && !has_receive) return false;
    cell.direction = d;
    if (has_note) {
        cell.failure = read_note(note);
        return true;
    }
    if (!has_send || !has_receive) {
        // With only one log present, the failure names the path of the one that is missing.
        cell.failure = (has_send ? receive : send).string() + " is missing";
        return true;
    }
    const std::unique_ptr<LogFile> a = std::make_unique<LogFile>();
    const std::unique_ptr<LogFile> b = std::make_unique<LogFile>();
    std::vector<Measurement> measured;
    PairRequest request;  // the last record of each file
    std::string error;
    // The chain stops at the first failure, so report_logs runs only when both logs opened, and
    // its own error text is kept when it gives one.
    if (!open_log(send.string(), *a)) {
        error = a->error;
    } else if (!open_log(receive.string(), *b)) {
        error = b->error;
    } else if (!report_logs(*a, *b, request, measured, error)) {
        if (error.empty()) error = "the records cannot be paired";
    }
    close_log(*a);
    close_log(*b);
    if (!error.empty() || measured.empty()) {
        cell.failure = error.empty() ? "no record to report" : error;
        return true;
    }
    // Only the last paired measurement, from the files' last records, becomes the cell.
    const Measurement& m = measured.back();
    fill_cell(cell, m);
    // The sender is checked first and blamed when incomplete, otherwise the receiver. A damaged
    // record is reported by its parser's text, an incomplete undamaged one by its file's path;
    // when both are complete the failure is cleared so the figures stand.
    const LogRecord& bad = m.sender.complete() ? m.receiver : m.sender;
    if (!m.sender.complete() || !m.receiver.complete())
        cell.failure = bad.damage ? "a record is damaged: " + bad.damage->text
                                   : (&bad == &m.sender ? m.sender_path : m.receiver_path) + " holds an unfinished record";
    else
        cell.failure.reset();
    return true;
}

// A directory whose name split_pair accepts; an error reading the entry counts as not a directory.
bool is_pair_folder(const fs::directory_entry& entry) {
    std::string server, client;
    std::error_code ec;
    return entry.is_directory(ec) && split_pair(entry.path().filename().string(), server, client);
}

// The name of a folder as the system knows it: "results/20261214T021610Z/",
// ".", ".." or a link to a run all name their run by its folder's own name.
std::string folder_name(const fs::path& folder) {
    std::error_code ec;
    // canonical resolves links, "." and ".." but fails on a path it cannot resolve; the fallback
    // normalizes the absolute path by text alone. A path ending in a separator has no filename, so
    // its parent is taken instead.
    fs::path real = fs::canonical(folder, ec);
    if (ec) real = fs::absolute(folder, ec).lexically_normal();
    if (!real.has_filename()) real = real.parent_path();
    return real.filename().string();
}

bool read_run(const fs::path& folder, MeshRun& run, std::string& error) {
    // run.time is the folder's own name; render_mesh_openmetrics reads it as a timestamp when it
    // has the YYYYMMDDTHHMMSSZ form.
    run.folder = folder.string();
    run.time = folder_name(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_pair_folder(*it)) continue;
        run.pair_folders.push_back(it->path().string());
        MeshCell cell;
        // is_pair_folder already accepted this name, so split_pair fills the server and client
        // that both directions' copies share.
        split_pair(it->path().filename().string(), cell.server, cell.client);
        for (const Direction d : directions) {
            MeshCell one = cell;
            // Each direction fills its own copy, so one direction's failure or figures cannot show
            // up in the other's cell.
            if (read_cell(it->path(), d, one)) run.cells.push_back(std::move(one));
        }
        // Each host joins the list once whichever side it appears on, so the text matrix is square
        // over every host seen.
        for (const std::string* host : {&cell.server, &cell.client})
            if (std::find(run.hosts.begin(), run.hosts.end(), *host) == run.hosts.end()) run.hosts.push_back(*host);
    }
    // An error while listing ends the loop and fails the whole run.
    if (ec) {
        error = "Could not read " + folder.string() + ": " + ec.message();
        return false;
    }
    std::sort(run.hosts.begin(), run.hosts.end());
    // Cells order by server, then client, then direction, the order the text's failure list and
    // the CSV rows follow.
    std::sort(run.cells.begin(), run.cells.end(), [](const MeshCell& a, const MeshCell& b) {
        if (a.server != b.server) return a.server < b.server;
        if (a.client != b.client) return a.client < b.client;
        return a.direction < b.direction;
    });
    return true;
}

}  // namespace

// The received stream's rate in bits per second, empty when the receiver gave none.
std::optional<double> received_rate(const Measurement& m) {
    if (!m.received.stream_rate) return std::nullopt;
    return m.received.stream_rate->bits_per_s;
}

// Absent figures stay empty: counts need both records' datagram counts, loss needs counted_loss to
// find one, and variation needs at least one counted delay. PDV is p95 minus p50, so 4.2 ms and
// 1.5 ms give 2.7 ms. The cell's failure is not touched here.
void fill_cell(MeshCell& cell, const Measurement& m) {
    cell.direction = m.direction;
    if (m.sender.datagrams && m.receiver.datagrams)
        cell.counts = MeshCell::Counts{*m.sender.datagrams, *m.receiver.datagrams};
    if (const Lost* lost = counted_loss(m); lost != nullptr) cell.loss_percent = lost->percent;
    cell.received_bits_per_s = received_rate(m);
    if (m.d_count > 0) cell.variation = MeshCell::Variation{m.jitter, m.pdv_p95 - m.pdv_p50};
    if (m.skew && m.skew->ppm) cell.clock_skew_ppm = *m.skew->ppm;
}

// A folder as given, less the trailing slashes that name nothing of their
// own ("results/run/" is "results/run"). Nothing else is taken lexically:
// "link/.." need not be ".".
fs::path plain_folder(const std::string& dir) {
    std::string plain = dir;
    // Trailing separators go but a lone "/" stays, since size must exceed one: "results/run//"
    // gives "results/run", and an empty string gives ".".
    while (plain.size() > 1 && (plain.back() == '/' || plain.back() == fs::path::preferred_separator))
        plain.pop_back();
    return plain.empty() ? fs::path(".") : fs::path(plain);
}

bool read_mesh(const std::string& dir, std::vector<MeshRun>& runs, std::string& error) {
    const fs::path root = plain_folder(dir);
    std::error_code ec;
    // When is_directory fails without an error code, the path exists but is not a folder.
    if (!fs::is_directory(root, ec)) {
        error = "Could not read " + dir + ": " + (ec ? ec.message() : std::string("not a folder"));
        return false;
    }
    bool pairs_here = false;
    std::vector<fs::path> run_folders;
    // The root is one run when any entry of it is a pair folder; otherwise each subfolder holding
    // at least one pair folder is a run. The first pair folder found ends each scan, and an
    // unreadable subfolder is skipped without failing the read.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_pair_folder(*it)) {
            pairs_here = true;
            break;
        }
        std::error_code sub_ec;
        if (!it->is_directory(sub_ec)) continue;
        for (fs::directory_iterator sub(it->path(), sub_ec), sub_end; !sub_ec && sub != sub_end; sub.increment(sub_ec))
            if (is_pair_folder(*sub)) {
                run_folders.push_back(it->path());
                break;
            }
    }
    if (ec) {
        error = "Could not read " + dir + ": " + ec.message();
        return false;
    }
    // Pair folders at the root replace any runs found among its subfolders.
    if (pairs_here) run_folders = {root};
    // Runs are sorted by path, so renderers showing a single run take the last name in this order.
    std::sort(run_folders.begin(), run_folders.end());
    if (run_folders.empty()) {
        error = "no mesh results in " + dir + " (looked for folders SERVER__CLIENT in it and in its folders)";
        return false;
    }
    for (const fs::path& folder : run_folders) {
        MeshRun run;
        // One unreadable run fails the call, while runs already read remain appended to the
        // caller's vector.
        if (!read_run(folder, run, error)) return false;
        runs.push_back(std::move(run));
    }
    return true;
}

}  // namespace pulse::report
