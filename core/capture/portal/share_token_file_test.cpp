/*
 * Tests the token file functions, each in a fresh folder that mkdtemp makes in SetUp and TearDown
 * removes whole. put and contents read and write the file directly, around the functions under
 * test. The tests cover a round trip with mode 0600 and no leftover temporary, the narrowing of a
 * wider mode, and text that cannot be a token, refused by both reading and writing. They also
 * cover a missing path or a folder in the way, removal, and the error text when the folder cannot
 * be written.
 */
#include "core/capture/portal/share_token_file.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tovimar {
namespace {

class ShareTokenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "share-token-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the string's own buffer, which is why `pattern` is a
        // mutable std::string.
        folder_ = mkdtemp(pattern.data());
        file_ = folder_ / "screencast-token";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void put(const std::string& text) {
        std::ofstream out(file_, std::ios::binary);
        out << text;
    }
    std::string contents() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder_;
    std::filesystem::path file_;
};

TEST_F(ShareTokenFileTest, WrittenTokenReadsBackOwnerOnlyAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_share_token(file_, "2a9f1c3e-5b7d-4e0f-8a6b-1c2d3e4f5a6b"));
    EXPECT_EQ(read_share_token(file_), "2a9f1c3e-5b7d-4e0f-8a6b-1c2d3e4f5a6b");
    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "screencast-token.tmp"));

    // Each start gives a new token; it replaces the old one whole.
    ASSERT_TRUE(write_share_token(file_, "second"));
    // Exactly the new token and one newline remain; nothing of the longer first token is left.
    EXPECT_EQ(contents(), "second\n");
}

TEST_F(ShareTokenFileTest, AFileWiderThanOwnerOnlyIsNarrowedWhenRewritten) {
    // chmod sets 0644 explicitly because put creates the file with whatever the umask allows. The
    // result checked below comes from the renamed temporary's own 0600 mode.
    put("old\n");
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    ASSERT_TRUE(write_share_token(file_, "new"));
    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ShareTokenFileTest, WhatCannotBeATokenCountsAsNone) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"only blanks", " \n\t"},
        {"a blank inside", "abc def"},
        {"a control character", std::string("abc\x01")},
        {"not ASCII", "t\xC3\xA9moin"},
        {"a zero byte", std::string("abc\0def", 7)},
        {"too long", std::string(kMaxShareTokenLength + 1, 'a')},
        {"far too long", std::string(100000, 'a')},
    };
    // Each bad text is tried both ways: read from the file, and written to another path, which
    // write_share_token refuses before it creates anything.
    for (const Case& c : cases) {
        put(c.text);
        EXPECT_EQ(read_share_token(file_), std::nullopt) << c.what;
        EXPECT_FALSE(write_share_token(folder_ / "other", c.text)) << c.what;
    }
    // The edges that must still pass are exactly 512 characters plus a newline (513 bytes), and
    // blanks and CRLF around a token, which trimming removes.
    const std::string longest(kMaxShareTokenLength, 'a');
    put(longest + "\n");
    EXPECT_EQ(read_share_token(file_), longest);
    put("  token-with-blanks-around \r\n");
    EXPECT_EQ(read_share_token(file_), "token-with-blanks-around");
}

TEST_F(ShareTokenFileTest, MissingFileNoPathAndAFolderAreNoToken) {
    EXPECT_EQ(read_share_token(file_), std::nullopt);
    EXPECT_EQ(read_share_token({}), std::nullopt);
    // With a folder at the token's path, reading gives no usable token, and writing fails because
    // rename cannot replace a directory with a file.
    std::filesystem::create_directory(file_);
    EXPECT_EQ(read_share_token(file_), std::nullopt);
    EXPECT_FALSE(write_share_token(file_, "token"));  // a folder is in the way
}

TEST_F(ShareTokenFileTest, ForgettingRemovesTheFileAndAMissingFileIsFine) {
    ASSERT_TRUE(write_share_token(file_, "token"));
    EXPECT_TRUE(forget_share_token(file_));
    EXPECT_FALSE(std::filesystem::exists(file_));
    // The second call finds no file and still succeeds.
    EXPECT_TRUE(forget_share_token(file_));
}

// What write_share_token says as a user who may not write into the folder of `file`: root writes
// anywhere, so it writes as the unprivileged user "nobody" in a child process; another user
// writes as itself. "ok" when it wrote.
std::string write_without_permission(const std::filesystem::path& file) {
    // Runs the write in whichever process calls it and turns the result into text, so that it can
    // also cross the pipe from a child.
    const auto error_of = [&] {
        auto written = write_share_token(file, "token");
        return written ? std::string("ok") : written.error();
    };
    // A non-root user is already refused by the 0555 folder, so no child process is needed.
    if (geteuid() != 0) {
        return error_of();
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        constexpr uid_t kNobody = 65534;
        // Supplementary groups are dropped and the group is set before the user, because after
        // setuid the process may no longer change them. The geteuid check confirms that the switch
        // took.
        std::string text = (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
                            setuid(kNobody) == 0 && geteuid() == kNobody)
                               ? error_of()
                               : std::string("cannot become nobody");
        [[maybe_unused]] const ssize_t sent = write(pipe_fds[1], text.data(), text.size());
        // _exit ends the copied process without running the test framework's exit handlers or
        // static destructors a second time.
        _exit(0);
    }
    // Closing the parent's write end lets read return 0 once the child has written and exited.
    close(pipe_fds[1]);
    std::string text;
    char bytes[256];
    for (ssize_t got; (got = read(pipe_fds[0], bytes, sizeof bytes)) > 0;) {
        text.append(bytes, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // When fork failed, `child` is -1, the read loop ends at once with no data, and "no child" is
    // returned.
    return child < 0 ? std::string("no child") : text;
}

TEST_F(ShareTokenFileTest, AnUnwritableFolderIsAnErrorText) {
    // Others may look into the folder but nobody may write into it (its owner neither).
    ASSERT_EQ(chmod(folder_.c_str(), 0555), 0);
    const std::string error = write_without_permission(file_);
    // The mode is restored before any expectation, so TearDown can remove the folder whatever the
    // outcome.
    ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
    // "Permission denied" is the strerror text for EACCES, from opening the temporary inside the
    // read-only folder.
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace tovimar
