/*
 * Tests parent-id parsing of stat lines and the ancestry walk. Parsing is checked on sample lines,
 * the walk on the live /proc with a forked child and grandchild, and again on a fake directory
 * passed as proc_root.
 */
#include "core/capture/pulse/process_tree.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tovimar::pulse {
namespace {

TEST(ParseParentPid, ReadsTheFieldAfterTheCommandName) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> parent;
    };
    // Fields are counted after the last ')', so "7 (a b) c) R 1" gives 1. A negative id, one past
    // 32 bits, a missing ')' or a too-short line gives nothing.
    const Case cases[] = {
        {"123 (bash) S 45 123 123 0 -1", 45},
        {"7 (a b) c) R 1 7 7", 1},  // blanks and ')' inside the name
        {"9 ((sd-pam)) S 8 9 9\n", 8},
        {"10 (x) S 0", 0},                        // the last field of the line
        {"11 (x) S", std::nullopt},               // truncated
        {"12 (x) S -1 1", std::nullopt},          // not a process id
        {"13 (x) S 4294967296 1", std::nullopt},  // too large
        {"14 (x S 5 1", std::nullopt},            // no end of the name
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_parent_pid(c.line), c.parent) << c.line;
    }
}

TEST(ProcessTree, FollowsParentsUpToTheRoot) {
    const auto self = static_cast<std::uint32_t>(getpid());
    const auto parent = static_cast<std::uint32_t>(getppid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child forks a pausing grandchild, sends its id through the pipe and reaps it once
    // killed.
    if (child == 0) {
        // A grandchild that lives until the test has looked at it.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(ready[0]);
            pause();
            _exit(0);
        }
        const auto id = static_cast<std::uint32_t>(grandchild);
        (void)!write(ready[1], &id, sizeof id);
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    std::uint32_t grandchild = 0;
    // The blocking read is the only synchronisation: once it returns, the grandchild exists and
    // its /proc entry can be walked.
    ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(ready[0]);

    EXPECT_TRUE(is_in_process_tree(self, self));
    EXPECT_TRUE(is_in_process_tree(grandchild, self));
    EXPECT_TRUE(is_in_process_tree(grandchild, static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(is_in_process_tree(self, static_cast<std::uint32_t>(child)));
    // Walking up from the test's parent reaches init without meeting self.
    EXPECT_FALSE(is_in_process_tree(parent, self));

    kill(static_cast<pid_t>(grandchild), SIGKILL);
    waitpid(child, nullptr, 0);
    // The child reaped the grandchild and was itself reaped, so the first /proc read fails.
    EXPECT_FALSE(is_in_process_tree(grandchild, self));  // gone
}

// 5 and 6 point at each other, so the walk from 5 with root 3 must end false instead of cycling
// forever. The walk from 7 stops at 99's missing entry, though 7's own entry still reads 99.
TEST(ProcessTree, StopsAtALoopOrAnUnreadableEntry) {
    // A fake /proc where 5 and 6 name each other as parents, and 7's parent has no entry.
    const auto root =
        std::filesystem::temp_directory_path() / ("tovimar-proc-" + std::to_string(getpid()));
    const auto write_stat = [&](int pid, int parent) {
        std::filesystem::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "stat")
            << pid << " (p) S " << parent << " 1 1\n";
    };
    write_stat(5, 6);
    write_stat(6, 5);
    write_stat(7, 99);
    EXPECT_FALSE(is_in_process_tree(5, 3, root.string()));
    EXPECT_TRUE(is_in_process_tree(5, 6, root.string()));
    EXPECT_FALSE(is_in_process_tree(7, 3, root.string()));
    EXPECT_EQ(parent_pid(7, root.string()), 99u);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tovimar::pulse
