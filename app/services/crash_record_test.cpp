// Crash evidence: what a start finds, and what a crash leaves (death tests run a child process).
#include "app/services/crash_record.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/core/cast_marker.hpp"
#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using testing::read_file;
using testing::write_file;

// Checks what take_pending_crash makes of crash.txt, the casting marker and leftover crash
// temporaries, and how crash.txt is written, cut and replaced whole. The table-driven tests build
// a fresh TempFolder for each case, so files left by one case can never reach the next. Each case
// writes the evidence, calls take_pending_crash once, compares text and kind, and then inspects
// what is left in the folder. The crash writers are also run from concurrent threads and from a
// named thread that survives its own crash.
struct EvidenceCase {
    const char* name;
    std::optional<std::string> crash;
    bool marker;
    std::optional<PendingCrashReport> expected;
};

// The crash text takes precedence over the marker. An empty crash.txt still yields a "panic"
// report with empty text. The lone 0xFF byte comes back as the UTF-8 form of U+FFFD (EF BF BD).
TEST(TakePendingCrash, ReadsAndDeletesEveryCombination) {
    const std::vector<EvidenceCase> cases = {
        {"clean run", std::nullopt, false, std::nullopt},
        {"crash", "panic in thread main: x\n", false,
         PendingCrashReport{"panic in thread main: x\n", "panic"}},
        {"unfinished cast", std::nullopt, true,
         PendingCrashReport{kUnfinishedCastText, "unfinished"}},
        {"both", "boom", true, PendingCrashReport{"boom", "panic"}},
        {"empty crash text", "", false, PendingCrashReport{"", "panic"}},
        {"invalid UTF-8", "a\xff", false, PendingCrashReport{"a\xEF\xBF\xBD", "panic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        if (c.crash) {
            write_file(folder.path() / "crash.txt", *c.crash);
        }
        if (c.marker) {
            set_casting_marker(folder.path(), true);
        }
        const auto found = take_pending_crash(folder.path());
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->text, c.expected->text);
            EXPECT_EQ(found->kind, c.expected->kind);
        }
        // The folder is empty after every case, whether or not a report came back, so both files
        // are deleted in all combinations.
        EXPECT_TRUE(testing::names_in(folder.path()).empty());
    }
}

// A crash writer stopped before it could put its file in place leaves crash.txt.<pid>.<n>.tmp:
// the next start takes what it holds when there is no crash.txt, and deletes every one of them.
TEST(TakePendingCrash, TakesWhatATemporaryFileHoldsAndCleansThemUp) {
    struct Case {
        const char* name;
        std::optional<std::string> crash;
        std::vector<std::pair<std::string, std::string>> temporaries;  // name, text (oldest first)
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"only a temporary",
         std::nullopt,
         {{"crash.txt.4242.0.tmp", "panic in thread main: fatal signal SIGSEGV\n"}},
         "panic in thread main: fatal signal SIGSEGV\n"},
        {"crash.txt wins",
         "panic in thread a: x\n",
         {{"crash.txt.4242.0.tmp", "panic in thread b: y\n"}},
         "panic in thread a: x\n"},
        {"the newest with text",
         std::nullopt,
         {{"crash.txt.1.0.tmp", "old\n"},
          {"crash.txt.2.0.tmp", "new\n"},
          {"crash.txt.3.0.tmp", ""}},
         "new\n"},
        {"empty temporaries only", std::nullopt, {{"crash.txt.9.0.tmp", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        if (c.crash) {
            write_file(folder.path() / "crash.txt", *c.crash);
        }
        // Modification times start an hour back and rise by one minute per temporary, so the list
        // order is oldest-first on disk. "The newest with text" relies on this: the newest file is
        // empty and is passed over for the one before it.
        auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& [name, text] : c.temporaries) {
            write_file(folder.path() / name, text);
            std::filesystem::last_write_time(folder.path() / name, when);
            when += std::chrono::minutes(1);
        }
        // The last check expects this to be the only name left, so cleanup removes only crash
        // files and temporaries.
        write_file(folder.path() / "settings.json", "{}");  // not ours to delete
        const auto found = take_pending_crash(folder.path());
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->text, *c.expected);
            EXPECT_EQ(found->kind, "panic");
        }
        EXPECT_EQ(testing::names_in(folder.path()), std::vector<std::string>{"settings.json"});
    }
}

TEST(CastingMarker, ComesAndGoesWithTheCast) {
    testing::TempFolder folder;
    // The "new" folder does not exist beforehand; the marker still appears in it.
    set_casting_marker(folder.path() / "new", true);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "new" / "casting.marker"));
    set_casting_marker(folder.path() / "new", false);
    set_casting_marker(folder.path() / "new", false);  // already gone: fine
    EXPECT_TRUE(testing::names_in(folder.path() / "new").empty());
}

TEST(CrashFile, IsCutAtThirtyThousandBytesAndWrittenWhole) {
    testing::TempFolder folder;
    // 40,000 bytes go in and 30,000 come out, the kCrashTextLimit cut.
    write_crash_file(folder.path(), std::string(40000, 'x'));
    EXPECT_EQ(read_file(folder.path() / "crash.txt").size(), 30000u);

    // Two threads failing at once: one whole text wins, never a mixture.
    const std::string a(20000, 'a');
    const std::string b(20000, 'b');
    // Twenty rounds of two concurrent 20,000-byte writers. Any interleaving of the two temporaries
    // would produce a text that is neither a nor b. Every temporary must be renamed away, leaving
    // only crash.txt.
    for (int round = 0; round < 20; ++round) {
        std::thread first([&] { write_crash_file(folder.path(), a); });
        std::thread second([&] { write_crash_file(folder.path(), b); });
        first.join();
        second.join();
        const std::string text = read_file(folder.path() / "crash.txt");
        ASSERT_TRUE(text == a || text == b);
    }
    EXPECT_EQ(testing::names_in(folder.path()), std::vector<std::string>{"crash.txt"});
}

TEST(CrashFile, AnEngineThreadsCrashIsRecordedWhileTheProgramLives) {
    testing::TempFolder folder;
    std::thread([&] {
        // This thread name is what follows "panic in thread" in the text; the description is
        // appended unchanged after the colon.
        pthread_setname_np(pthread_self(), "tovimar-cast");
        record_thread_crash(folder.path(), "thread 'tovimar-cast' stopped: broken");
    }).join();
    const std::string text = read_file(folder.path() / "crash.txt");
    EXPECT_TRUE(
        text.starts_with("panic in thread tovimar-cast: thread 'tovimar-cast' stopped: "
                         "broken\n"))
        << text;
    EXPECT_NE(text.find("  1: "), std::string::npos);  // a stack follows
    // A text left by a surviving thread is taken on the next start like any other crash, as kind
    // "panic".
    const auto pending = take_pending_crash(folder.path());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, "panic");
}

}  // namespace
}  // namespace tovimar::app::services
