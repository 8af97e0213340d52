// usage.json: the id, the counts per day and the statistics switch.
#include "app/services/usage_store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/services/program_run.hpp"
#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// 2026-03-01 as days since 1970.
constexpr unsigned long long kDay = 20513;

// Each test gets its own temporary folder; stored() parses the usage file as it is on disk.
class UsageStoreTest : public ::testing::Test {
  protected:
    testing::TempFolder folder;
    std::filesystem::path file() const { return folder.path() / "usage.json"; }
    json stored() const { return json::parse(read_file(file())); }
};

// No id exists yet, so count_usage_on returns before saving and no file appears.
TEST_F(UsageStoreTest, NothingIsCountedWhileStatisticsWereNeverOn) {
    count_usage_on(folder.path(), "fps.30", kDay);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Turning on writes exactly "id" and an empty "days". The regex checks for the version digit 4 and
// a variant digit from 8 to b. A second call must leave the bytes unchanged.
TEST_F(UsageStoreTest, TurningOnWritesAFreshIdOnce) {
    ensure_usage_id(folder.path());
    const std::string first = read_file(file());
    const json usage = json::parse(first);
    EXPECT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage["days"], json::object());
    EXPECT_TRUE(
        std::regex_match(usage["id"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    "[0-9a-f]{12}")))
        << usage["id"];
    EXPECT_EQ(first.find(' '), std::string::npos);  // compact
    ensure_usage_id(folder.path());
    EXPECT_EQ(read_file(file()), first);
    EXPECT_NE(new_usage_id(), new_usage_id());
}

// An empty id counts as none, so a new one is drawn and the days are reset, while the unknown
// member survives the rewrite.
TEST_F(UsageStoreTest, AnEmptyIdIsReplacedAndItsDaysDroppedButOtherMembersStay) {
    write_file(file(), R"({"id":"","days":{"2026-01-01":{"fps.30":3}},"extra":[1]})");
    ensure_usage_id(folder.path());
    const json usage = stored();
    EXPECT_FALSE(usage["id"].get<std::string>().empty());
    EXPECT_EQ(usage["days"], json::object());
    EXPECT_EQ(usage["extra"], json::array({1}));
}

// Traced: 2.5 is not an integer, -3 is negative and "x" is a string, so each starts again at 0 and
// ends at 1. 7 becomes 8, the maximum stays, two "fps.30" counts make 2, and the next day gets its
// own key.
TEST_F(UsageStoreTest, CountsAddUpPerDayAndRepairOddValues) {
    // "e" is at the top of its range (a damaged or edited file): it stays there, never wraps to 0.
    write_file(file(), R"({"id":"abc","days":{"2026-03-01":{"a":2.5,"b":-3,"c":"x","d":7,)"
                       R"("e":18446744073709551615}}})");
    for (const char* word : {"a", "b", "c", "d", "e", "fps.30", "fps.30"}) {
        count_usage_on(folder.path(), word, kDay);
    }
    count_usage_on(folder.path(), "fps.30", kDay + 1);
    const json usage = stored();
    EXPECT_EQ(usage["days"]["2026-03-01"],
              json::parse(R"({"a":1,"b":1,"c":1,"d":8,"e":18446744073709551615,"fps.30":2})"));
    EXPECT_EQ(usage["days"]["2026-03-02"], json::parse(R"({"fps.30":1})"));
}

TEST_F(UsageStoreTest, DaysThatAreNotAnObjectStartOver) {
    write_file(file(), R"({"id":"abc","days":"broken"})");
    // The string in "days" is replaced by an object, and day 0 is written as the first day of
    // 1970.
    count_usage_on(folder.path(), "sound.on", 0);  // a clock before 1970 counts as day 0
    EXPECT_EQ(stored()["days"], json::parse(R"({"1970-01-01":{"sound.on":1}})"));
}

// Eight threads of 25 counts each must sum to 200. A count read outside the lock and saved after
// another thread's save would be lost.
TEST_F(UsageStoreTest, ConcurrentCountsAreNeverLost) {
    ensure_usage_id(folder.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                count_usage_on(folder.path(), "cast.screen", kDay);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stored()["days"]["2026-03-01"]["cast.screen"], 200);
}

TEST_F(UsageStoreTest, TwoProcessesCountingAtOnceLoseNothing) {
    // The updater's new program starting while the old one ends: two programs count at once.
    ensure_usage_id(folder.path());
    auto count_in_a_process = [this] {
        ProgramRun run;
        // The helper counts under the same fixed day as kDay, so the counts from both processes
        // land under one key.
        run.program = TOVIMAR_USAGE_COUNT_HELPER;
        run.arguments = {folder.path().string(), "cast.window", "200"};
        return run_program(run);
    };
    std::optional<Result<ProgramOutcome, std::string>> first;
    std::thread other([&] { first = count_in_a_process(); });
    const auto second = count_in_a_process();
    other.join();
    // Pointers let the same checks run over both results.
    const Result<ProgramOutcome, std::string>* outcomes[] = {&*first, &second};
    for (const auto* outcome : outcomes) {
        ASSERT_TRUE(*outcome) << outcome->error();
        EXPECT_TRUE((*outcome)->exited && (*outcome)->exit_code == 0) << (*outcome)->errors;
    }
    // Two processes counting 200 each reach 400 only if the file lock keeps their
    // read-modify-write cycles apart.
    EXPECT_EQ(stored()["days"]["2026-03-01"]["cast.window"], 400);
    // Every save went through a temporary file of its own, and none is left behind.
    EXPECT_EQ(testing::names_in(folder.path()),
              (std::vector<std::string>{"usage.json", "usage.lock"}));
}

// Without the application's data folder (an empty path) the statistics have nowhere to live:
// nothing is read or written, and nothing lands in the current folder instead, a lock file least
// of all.
TEST_F(UsageStoreTest, WithoutADataFolderNothingLandsInTheCurrentFolder) {
    // The current folder is switched to the test folder, so any write made against an empty path
    // would show up there beside the two files of known content.
    const std::filesystem::path none;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    write_file(file(), R"({"id":"not-ours","days":{}})");
    write_file(folder.path() / "usage-deletion.json", R"({"ids":["not-ours"]})");
    { const auto lock = lock_usage(none); }
    ensure_usage_id(none);
    count_usage_on(none, "fps.30", kDay);
    const bool nothing_loaded = load_usage(none).empty();
    const auto turned_on = usage_stats_switched(none, false, true);
    const auto turned_off = usage_stats_switched(none, true, false);
    const auto owed = pending_usage_deletions(none);
    usage_deletion_done(none, "not-ours");
    // Every result is kept in a variable, and the current folder is restored before any check
    // runs.
    std::filesystem::current_path(previous);

    EXPECT_TRUE(nothing_loaded);
    EXPECT_EQ(turned_on, std::nullopt);
    EXPECT_EQ(turned_off, std::nullopt);
    EXPECT_TRUE(owed.empty());
    EXPECT_EQ(testing::names_in(folder.path()),
              (std::vector<std::string>{"usage-deletion.json", "usage.json"}));
    EXPECT_EQ(read_file(file()), R"({"id":"not-ours","days":{}})");
    EXPECT_EQ(read_file(folder.path() / "usage-deletion.json"), R"({"ids":["not-ours"]})");
}

// Covers turning off with and without an id, a switch that changes nothing, and turning statistics
// back on.
TEST_F(UsageStoreTest, TurningOffDeletesTheFileAndKeepsTheIdUntilTheDeletionIsDone) {
    // Without an id: the file goes, nothing is owed.
    write_file(file(), R"({"days":{}})");
    EXPECT_EQ(usage_stats_switched(folder.path(), true, false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(pending_usage_deletions(folder.path()).empty());

    write_file(file(), R"({"id":"abc","days":{}})");
    EXPECT_EQ(usage_stats_switched(folder.path(), true, true), std::nullopt);  // no change
    EXPECT_TRUE(std::filesystem::exists(file()));
    // The id is returned and also queued until usage_deletion_done removes it.
    EXPECT_EQ(usage_stats_switched(folder.path(), true, false), "abc");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(pending_usage_deletions(folder.path()), std::vector<std::string>{"abc"});
    usage_deletion_done(folder.path(), "abc");
    EXPECT_TRUE(pending_usage_deletions(folder.path()).empty());

    // Turning back on draws a fresh id into a file that was deleted before.
    EXPECT_EQ(usage_stats_switched(folder.path(), false, true), std::nullopt);
    EXPECT_TRUE(usage_id_of(load_usage(folder.path())).has_value());
}

// Files nested far deeper than ours (damaged, or not ours) are read as empty ones: copying or
// writing them back would run out of stack.
TEST_F(UsageStoreTest, DeeplyNestedFilesAreReadAsEmpty) {
    // 200000 levels are far past the depth limit, so the whole file reads as empty; count_usage_on
    // then finds no id and writes nothing.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    write_file(file(), R"({"id":"abc","days":{"2026-03-01":)" + deep + "}}");
    count_usage_on(folder.path(), "fps.30", kDay);
    EXPECT_EQ(load_usage(folder.path()), json::object());
    // The deletion file follows the same rule: its valid first id is lost along with the deep
    // array.
    write_file(folder.path() / "usage-deletion.json", R"({"ids":["abc",)" + deep + "]}");
    EXPECT_TRUE(pending_usage_deletions(folder.path()).empty());
    // Our own shape still reads.
    write_file(file(), R"({"id":"abc","days":{"2026-03-01":{"fps.30":1}}})");
    // The stored count of 1 becomes 2.
    count_usage_on(folder.path(), "fps.30", kDay);
    EXPECT_EQ(stored()["days"]["2026-03-01"]["fps.30"], 2);
}

// Boundary cases: 11 Mbps falls in the middle band and 5 in the lowest; a frame rate of 24 counts
// as 30 and "monitor" as a screen. 60 s is the middle length and NaN the longest, while "qsv" and
// an empty name add no encoder word.
TEST(UsageWords, FollowTheCastsStartAndEnd) {
    EXPECT_EQ(cast_start_words("window", 60, 12, true),
              (std::vector<std::string>{"cast.window", "fps.60", "bitrate.12plus", "sound.on"}));
    EXPECT_EQ(cast_start_words("monitor", 30, 11, false),
              (std::vector<std::string>{"cast.screen", "fps.30", "bitrate.6to11", "sound.off"}));
    EXPECT_EQ(cast_start_words("monitor", 24, 5, true)[2], "bitrate.under6");
    EXPECT_EQ(cast_failure_words("no_picture"), std::vector<std::string>{"fail.no_picture"});
    EXPECT_EQ(cast_failure_words("busy"), std::vector<std::string>{"fail.other"});
    EXPECT_EQ(cast_end_words(59, "x264"),
              (std::vector<std::string>{"length.under1m", "encoder.x264"}));
    EXPECT_EQ(cast_end_words(60, "qsv"), std::vector<std::string>{"length.1to10m"});
    EXPECT_EQ(cast_end_words(600, ""), std::vector<std::string>{"length.over10m"});
    EXPECT_EQ(cast_end_words(std::nan(""), "amf"),
              (std::vector<std::string>{"length.over10m", "encoder.amf"}));
}

}  // namespace
}  // namespace tovimar::app::services
