#include "core/capture/portal/share_token_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(contents(), "second\n");
}

TEST_F(ShareTokenFileTest, AFileWiderThanOwnerOnlyIsNarrowedWhenRewritten) {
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
    for (const Case& c : cases) {
        put(c.text);
        EXPECT_EQ(read_share_token(file_), std::nullopt) << c.what;
        EXPECT_FALSE(write_share_token(folder_ / "other", c.text)) << c.what;
    }
    put(std::string(kMaxShareTokenLength, 'a') + "\n");
    EXPECT_EQ(read_share_token(file_), std::string(kMaxShareTokenLength, 'a'));
    put("  token-with-blanks-around \r\n");
    EXPECT_EQ(read_share_token(file_), "token-with-blanks-around");
}

TEST_F(ShareTokenFileTest, MissingFileNoPathAndAFolderAreNoToken) {
    EXPECT_EQ(read_share_token(file_), std::nullopt);
    EXPECT_EQ(read_share_token({}), std::nullopt);
    std::filesystem::create_directory(file_);
    EXPECT_EQ(read_share_token(file_), std::nullopt);
    EXPECT_FALSE(write_share_token(file_, "token"));  // a folder is in the way
}

TEST_F(ShareTokenFileTest, ForgettingRemovesTheFileAndAMissingFileIsFine) {
    ASSERT_TRUE(write_share_token(file_, "token"));
    EXPECT_TRUE(forget_share_token(file_));
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_TRUE(forget_share_token(file_));
}

TEST_F(ShareTokenFileTest, AnUnwritableFolderIsAnErrorText) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    ASSERT_EQ(chmod(folder_.c_str(), 0500), 0);
    auto written = write_share_token(file_, "token");
    ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("Permission denied"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace tovimar
