/*
 * Tests the log's time format, line stamping, escaping, rotation threshold and concurrent writing,
 * and the folder rules. Each log test writes into its own temporary folder and fixes the clock, so
 * file contents can be compared as exact strings.
 */
#include "app/core/app_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/link/testing/temp_folder.hpp"

namespace tovimar::app {
namespace {

using ::tovimar::testing::TempFolder;

// Binary mode keeps the newlines byte for byte, so the comparisons see exactly what line wrote.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The parent folders are created first; the temporary ofstream flushes and closes at the end of
// the statement.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The cases cover the epoch, leap days, a century that is not a leap year and the largest
// four-digit year.
TEST(FormatUtcTime, CivilDates) {
    const struct {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00Z"},
        {951'782'400, "2000-02-29 00:00:00Z"},
        {1'700'000'000, "2023-11-14 22:13:20Z"},
        {4'102'444'799, "2099-12-31 23:59:59Z"},
        {951'868'799, "2000-02-29 23:59:59Z"},
        {4'107'542'400, "2100-03-01 00:00:00Z"},  // 2100 is no leap year
        {253'402'300'799, "9999-12-31 23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_utc_time(c.seconds), c.text) << c.seconds;
    }
}

TEST(AppLog, WritesStampedLinesAndCreatesTheFolder) {
    TempFolder root;
    const auto folder = root.path() / "a" / "logs";
    // The fixed clock gives every line the same stamp, so the whole file can be compared at once.
    AppLog log(folder, [] { return std::uint64_t{1'700'000'000}; });
    log.line("start: 127.0.0.1:5000 monitor 30fps 8Mbit/s auto 0");
    // An empty message still produces a stamp, a space and the newline.
    log.line("");
    EXPECT_EQ(read_file(folder / kLogFileName),
              "2023-11-14 22:13:20Z start: 127.0.0.1:5000 monitor 30fps 8Mbit/s auto 0\n"
              "2023-11-14 22:13:20Z \n");
}

TEST(AppLog, OutsideTextCannotForgeLines) {
    TempFolder root;
    AppLog log(root.path(), [] { return std::uint64_t{0}; });
    log.line("forgot receiver tv\n1970-01-01 00:00:00Z failed: x\r\t\x1b\x7f end");
    EXPECT_EQ(read_file(root.path() / kLogFileName),
              "1970-01-01 00:00:00Z forgot receiver tv\\n1970-01-01 00:00:00Z failed: "
              "x\\r\\t\\u{1b}\\u{7f} end\n");
}

TEST(AppLog, RotatesOnlyAboveTheLimit) {
    const struct {
        std::size_t size;
        bool rotated;
    } cases[] = {{1'000'000, false}, {1'000'001, true}};
    for (const auto& c : cases) {
        TempFolder root;
        const auto current = root.path() / kLogFileName;
        const auto old = root.path() / kOldLogFileName;
        write_file(current, std::string(c.size, 'x'));
        write_file(old, "older\n");
        AppLog log(root.path(), [] { return std::uint64_t{0}; });
        log.line("next");
        if (c.rotated) {
            EXPECT_EQ(read_file(current), "1970-01-01 00:00:00Z next\n");
            EXPECT_EQ(std::filesystem::file_size(old), c.size);  // the older file was replaced
        } else {
            // 26 bytes: the 20-character stamp, a space, "next" and the newline.
            EXPECT_EQ(std::filesystem::file_size(current), c.size + 26);
            EXPECT_EQ(read_file(old), "older\n");
        }
    }
}

TEST(AppLog, ConcurrentWritersRotateOnceAndKeepWholeLines) {
    TempFolder root;
    // 999,990 bytes is just under the limit: the first line (37 bytes) pushes it over, and the
    // second line rotates it; the new file never comes near the limit again.
    write_file(root.path() / kLogFileName, std::string(999'990, 'x'));
    AppLog log(root.path(), [] { return std::uint64_t{0}; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                log.line("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The big file went to the old log exactly once; every line of ours is whole in the new one.
    EXPECT_GE(std::filesystem::file_size(root.path() / kOldLogFileName), 999'990u);
    // Lines written before the rotation sit in the old file after the 999,990 filler bytes, so
    // joining both files counts every line.
    std::istringstream lines(read_file(root.path() / kLogFileName) +
                             read_file(root.path() / kOldLogFileName).substr(999'990));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with("1970-01-01 00:00:00Z thread ")) << line;
        ++count;
    }
    // 4 threads of 200 lines each.
    EXPECT_EQ(count, 800);
}

TEST(AppLog, AMissingFolderDropsTheLine) {
    // With no folder, line returns before touching the disk.
    AppLog log(unexpected(std::string("no home")));
    log.line("dropped");  // nothing to check but that it returns
    TempFolder root;
    write_file(root.path() / "file", "");
    // A regular file in the path makes create_directories fail, and the open fails after it, so
    // nothing is created under it.
    AppLog blocked(root.path() / "file" / "logs");
    blocked.line("dropped too");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "file" / "logs"));
}

TEST(AppFolders, FollowTheBaseDirectoryRules) {
    using Env = std::map<std::string, std::string>;
    const struct {
        Env env;
        std::string app_data;  // "" when it cannot be found
        std::string logs;
    } cases[] = {
        {{{"HOME", "/home/ann"}},
         "/home/ann/.config/com.nurvik.tovimar.desktop",
         "/home/ann/.local/share/com.nurvik.tovimar.desktop/logs"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
         "/cfg/com.nurvik.tovimar.desktop",
         "/data/com.nurvik.tovimar.desktop/logs"},
        // Relative values are ignored.
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
         "/home/ann/.config/com.nurvik.tovimar.desktop",
         "/home/ann/.local/share/com.nurvik.tovimar.desktop/logs"},
        {{{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/com.nurvik.tovimar.desktop", ""},
        {{}, "", ""},
        {{{"HOME", ""}}, "", ""},
    };
    for (const auto& c : cases) {
        // Absent names give nullptr, as getenv does for unset variables.
        AppFolders folders = resolve_app_folders([&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        // An unresolved folder compares as the empty string in the case table.
        EXPECT_EQ(folders.app_data ? folders.app_data->string() : "", c.app_data);
        EXPECT_EQ(folders.logs ? folders.logs->string() : "", c.logs);
        if (!folders.app_data) {
            EXPECT_EQ(folders.app_data.error(), kNoHomeFolderText);
        }
    }
}

}  // namespace
}  // namespace tovimar::app
