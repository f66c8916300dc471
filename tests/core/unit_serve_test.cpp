// What a served pulsehub decides on its own: the options that turn it on,
// the sources --allow admits and the limit on starts per source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "measure.h"

using namespace pulse;

namespace {

// Keeps the words and the pointer array in static storage, so pointers into argv stay valid after
// the call returns, until the next call replaces them. The words are prefixed with "pulsehub" as
// argv[0], and argv is cleared because it persists across calls.
Options read(std::vector<std::string> words) {
    static std::vector<std::string> kept;
    kept = std::move(words);
    kept.insert(kept.begin(), "pulsehub");
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& w : kept) argv.push_back(w.data());
    // With bind_any, allow and serve all switched on, every option these tests use is accepted by
    // read_options.
    OptionRules rules;
    rules.bind_any = true;
    rules.allow = true;
    rules.serve = true;
    return read_options(static_cast<int>(argv.size()), argv.data(), rules);
}

// Each case lists the expected result. When invalid is set, only serve, the refusal text and
// repeated are checked, because the counts are not meaningful then. For example, "--runs 0" still
// reports serve as true but refuses the run count.
TEST(ServeOptions, AreReadWholeAndNeedServe) {
    const struct {
        std::vector<std::string> words;
        bool serve;
        std::int32_t runs;
        std::uint32_t max_starts;
        int allowed;
        const char* invalid;  // the "<what>" of the refusal, or none
        // The expected usage message for an option given without its prerequisite, or for one
        // given too often; null when none is expected.
        const char* repeated;
    } cases[] = {
        {{"5001"}, false, 0, default_max_starts, 0, nullptr, nullptr},
        {{"--serve", "--runs", "3", "--max-starts", "5", "5001"}, true, 3, 5, 0, nullptr, nullptr},
        {{"--allow", "198.18.0.0/24", "--serve", "--allow", "198.18.9.7", "5001"}, true, 0,
         default_max_starts, 2, nullptr, nullptr},
        {{"--serve", "--runs", " 2 ", "5001"}, true, 2, default_max_starts, 0, nullptr, nullptr},
        {{"--serve", "--runs", "0", "5001"}, true, 0, default_max_starts, 0, "run count", nullptr},
        {{"--serve", "--runs", "-1", "5001"}, true, 0, default_max_starts, 0, "run count", nullptr},
        {{"--serve", "--runs", "2147483648", "5001"}, true, 0, default_max_starts, 0, "run count", nullptr},
        {{"--serve", "--runs"}, true, 0, default_max_starts, 0, "run count", nullptr},
        {{"--serve", "--max-starts", "2.5", "5001"}, true, 0, default_max_starts, 0, "start limit", nullptr},
        {{"--allow", "10.0.0.0/8x", "5001"}, false, 0, default_max_starts, 0, "allowed address", nullptr},
        {{"--max-starts", "4", "5001"}, false, 0, 4, 0, nullptr,
         "--runs and --max-starts count the runs of --serve and need it"},
        {{"--runs", "4", "5001"}, false, 4, default_max_starts, 0, nullptr,
         "--runs and --max-starts count the runs of --serve and need it"},
    };
    for (const auto& c : cases) {
        const Options o = read(c.words);
        // Uses the second word as the label when there is one, so that cases starting with
        // "--serve" are told apart by their first differing word.
        const std::string label = c.words.size() > 1 ? c.words[1] : c.words[0];
        EXPECT_EQ(o.serve, c.serve) << label;
        if (c.invalid == nullptr) {
            EXPECT_EQ(o.invalid, nullptr) << label << " " << o.invalid;
            EXPECT_EQ(o.runs, c.runs) << label;
            EXPECT_EQ(o.max_starts, c.max_starts) << label;
            EXPECT_EQ(o.allow.count, c.allowed) << label;
        } else {
            ASSERT_NE(o.invalid, nullptr) << label;
            EXPECT_STREQ(o.invalid, c.invalid) << label;
        }
        if (c.repeated == nullptr) EXPECT_EQ(o.repeated, nullptr) << label;
        else EXPECT_STREQ(o.repeated, c.repeated);
    }
}

// Fills the allow list exactly to allow_capacity, then adds one more entry to see the overflow
// refused.
TEST(ServeOptions, AllowTakesAtMostItsCapacity) {
    std::vector<std::string> words;
    for (int i = 0; i < allow_capacity; ++i) {
        words.push_back("--allow");
        words.push_back("10.0.0." + std::to_string(i + 1));
    }
    words.push_back("5001");
    Options o = read(words);
    EXPECT_EQ(o.allow.count, allow_capacity);
    EXPECT_EQ(o.repeated, nullptr);
    // With "pulsehub" at index 0 and two words per --allow, the port word lands at index 2 *
    // allow_capacity + 1.
    EXPECT_EQ(o.first_argument, 2 * allow_capacity + 1);
    // Inserts before end() - 1, so the extra --allow pair comes ahead of the port word.
    words.insert(words.end() - 1, {"--allow", "10.0.1.1"});
    o = read(words);
    ASSERT_NE(o.repeated, nullptr);
    EXPECT_STREQ(o.repeated, "--allow may be given at most 64 times");
}

TEST(AllowList, EntriesAreAddressesOrPrefixesReadWhole) {
    const struct {
        const char* text;
        bool valid;
        std::uint32_t network;
        std::uint32_t mask;
    } cases[] = {
        {"198.18.9.7", true, 0xC6120907u, 0xFFFFFFFFu},
        {"198.18.0.0/24", true, 0xC6120000u, 0xFFFFFF00u},
        {"198.18.0.0/15", true, 0xC6120000u, 0xFFFE0000u},
        {"127.0.0.1/32", true, 0x7F000001u, 0xFFFFFFFFu},
        {"0.0.0.0/0", true, 0, 0},
        {"0.0.0.0", false, 0, 0},          // the wildcard alone admits no one in particular
        {"198.18.0.1/24", false, 0, 0},    // bits past the prefix
        {"198.18.0.0/33", false, 0, 0},
        {"198.18.0.0/", false, 0, 0},
        {"198.18.0.0/024", false, 0, 0},
        {"198.18.0.0/08", false, 0, 0},
        {"198.18.0.0/+8", false, 0, 0},
        {"198.18.0.0/ 8", false, 0, 0},
        {"198.18.0.0/8/8", false, 0, 0},
        {"198.18.0", false, 0, 0},
        {"198.18.0.256", false, 0, 0},
        {"host.example", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Starts both outputs at 1, so a valid parse that failed to write them would not match the
        // expected values.
        std::uint32_t network = 1, mask = 1;
        EXPECT_EQ(parse_allow_entry(c.text, network, mask), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(network, c.network) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
}

TEST(AllowList, AdmitsTheAddressesOfItsEntriesOnly) {
    AllowList list;
    for (const char* entry : {"198.18.0.0/24", "198.18.9.7"}) {
        // Parses straight into the next free slot, and the count is raised only after the slot is
        // filled.
        ASSERT_TRUE(parse_allow_entry(entry, list.network[list.count], list.mask[list.count]));
        ++list.count;
    }
    const struct {
        unsigned char address[4];
        bool admitted;
    } cases[] = {
        {{198, 18, 0, 0}, true},   {{198, 18, 0, 255}, true}, {{198, 18, 1, 0}, false},
        {{198, 18, 9, 7}, true},   {{198, 18, 9, 8}, false},  {{199, 18, 0, 1}, false},
        {{7, 9, 18, 198}, false},  // the octets in the wrong order
    };
    for (const auto& c : cases)
        EXPECT_EQ(allows(list, c.address), c.admitted)
            << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "."
            << int(c.address[3]);
    // A default AllowList has a count of zero, so even an address from the table is refused.
    EXPECT_FALSE(allows(AllowList{}, cases[0].address)) << "an empty list admits no one";
}

const unsigned char source_a[4] = {198, 18, 0, 1};
const unsigned char source_b[4] = {198, 18, 0, 2};

// Times are in milliseconds. With per_minute = 3, a source may start three times at once, and then
// it regains one start every 60'000 / 3 = 20'000 ms.
TEST(StartLimit, AllowsItsCountAtOnceThenOneEachShareOfAMinute) {
    // The limiter is static and reset by assignment, so each test begins from an empty table.
    static StartLimiter limiter;
    limiter = StartLimiter{};
    limiter.per_minute = 3;
    const std::uint64_t t0 = 5'000'000;
    EXPECT_EQ(ask_start(limiter, source_a, t0), StartVerdict::start);
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 1), StartVerdict::start);
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 2), StartVerdict::start);
    // The fourth is refused; it is said once, not for every request after.
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 3), StartVerdict::refuse_first);
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 4), StartVerdict::refuse_again);
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 19'999), StartVerdict::refuse_again);
    // Another source has its own count.
    EXPECT_EQ(ask_start(limiter, source_b, t0 + 5), StartVerdict::start);
    // A third of a minute after the first start, one more.
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 20'000), StartVerdict::start);
    // After the refilled start is spent, the next refusal is reported as refuse_first again,
    // because the repeat flag is cleared by a start.
    EXPECT_EQ(ask_start(limiter, source_a, t0 + 20'001), StartVerdict::refuse_first);
    // After a quiet minute the whole count again, and no more.
    const std::uint64_t t1 = t0 + 200'000;
    // After 200'000 ms the bucket is capped at per_minute, so exactly three starts are allowed and
    // the fourth is refused.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask_start(limiter, source_a, t1), StartVerdict::start) << i;
    EXPECT_EQ(ask_start(limiter, source_a, t1), StartVerdict::refuse_first);
}

// Fills every one of start_limit_sources slots with a distinct address, 10.0.(i >> 8).(i & 255),
// each spending its only start.
TEST(StartLimit, AFullTableRefusesNewSourcesUntilASlotRefills) {
    static StartLimiter limiter;
    limiter = StartLimiter{};
    limiter.per_minute = 1;
    unsigned char address[4] = {10, 0, 0, 0};
    for (int i = 0; i < start_limit_sources; ++i) {
        address[2] = static_cast<unsigned char>(i >> 8);
        address[3] = static_cast<unsigned char>(i);
        ASSERT_EQ(ask_start(limiter, address, 1000), StartVerdict::start) << i;
    }
    EXPECT_EQ(ask_start(limiter, source_a, 1000), StartVerdict::refuse_first);
    // When the table is full, a second new source gets refuse_again, so the one-time notice is
    // shared across unknown sources rather than given per source.
    EXPECT_EQ(ask_start(limiter, source_b, 1001), StartVerdict::refuse_again);
    // A minute on, every bucket is full again and its slot free.
    EXPECT_EQ(ask_start(limiter, source_a, 61'000), StartVerdict::start);
    EXPECT_EQ(ask_start(limiter, source_b, 61'000), StartVerdict::start);
}

}  // namespace
