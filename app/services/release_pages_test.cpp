// open_release's allow-list and open_logs, with a recording xdg-open first on PATH.
#include "app/services/release_pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/core/open_external.hpp"
#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

// Only code_repository and web_primary feed the allow-list. web_fallback is set so the cases can
// show that a fallback host is refused.
const Deployment kWhere{
    .web_primary = "https://tovimar.example",
    .web_fallback = "https://fallback.tovimar.example",
    .code_api = "https://api.code.example/repos/nurvik/tovimar-desktop",
    .code_download = "https://code.example/nurvik/tovimar-desktop/releases/download",
    .code_repository = "https://code.example/nurvik/tovimar-desktop",
};

TEST(OpenRelease, OpensOnlyTheProjectsPages) {
    // Each address with whether it must be accepted. The refusals cover a repository with a
    // trailing slash, other repository paths, a host that only begins like the primary one, the
    // fallback host, a change of case, each forbidden byte, a C1 control (0xC2 0x85) and another
    // scheme. A CJK character in valid UTF-8 passes.
    const std::pair<const char*, bool> cases[] = {
        {"https://code.example/nurvik/tovimar-desktop", true},
        {"https://code.example/nurvik/tovimar-desktop/releases/tag/desktop-v0.1.9", true},
        {"https://code.example/nurvik/tovimar-desktop/blob/main/CHANGELOG.md", true},
        {"https://tovimar.example/changelog", true},
        {"https://tovimar.example/", true},
        {"https://code.example/nurvik/tovimar-desktop/", false},
        {"https://code.example/nurvik/tovimar-desktop/issues", false},
        {"https://code.example/nurvik/tovimar-desktopx", false},
        {"https://tovimar.example", false},
        {"https://tovimar.example.evil.example/x", false},
        {"https://fallback.tovimar.example/changelog", false},
        {"https://TOVIMAR.example/changelog", false},
        {"https://tovimar.example/a b", false},
        {"https://tovimar.example/a\"b", false},
        {"https://tovimar.example/a\\b", false},
        {"https://tovimar.example/a\nb", false},
        {"https://tovimar.example/a\x7f", false},
        {"https://tovimar.example/a\xC2\x85", false},
        {"https://tovimar.example/\xE4\xB8\xAD", true},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        std::vector<std::string> opened;
        // This opener records each text and succeeds, so any failure can only come from the
        // allow-list.
        auto result = open_release(kWhere, url, [&](const std::string& text) {
            opened.push_back(text);
            return Result<void, std::string>();
        });
        EXPECT_EQ(result.has_value(), accepted);
        if (accepted) {
            // An accepted address reaches the opener once and unchanged.
            EXPECT_EQ(opened, std::vector<std::string>{url});
        } else {
            EXPECT_EQ(result.error(), "not a page of this project");
            // A refused address never reaches the opener.
            EXPECT_TRUE(opened.empty());
        }
    }
}

// A recording xdg-open first on PATH: it appends its arguments to a file.
class RecordingOpener : public ::testing::Test {
  protected:
    testing::TempFolder bin;
    // Created in SetUp only after the script exists, and kept for the whole test.
    std::unique_ptr<testing::ScopedEnv> path;
    void SetUp() override {
        // The script appends each of its arguments, one per line, to "opened" next to itself, so
        // the line count shows how many arguments xdg-open received.
        testing::write_file(bin.path() / "xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        ::chmod((bin.path() / "xdg-open").c_str(), 0755);
        // Only the temporary folder and the system folders are searched, and the temporary folder
        // comes first, so this script is the xdg-open that gets found.
        path = std::make_unique<testing::ScopedEnv>("PATH", bin.path().string() + ":/usr/bin:/bin");
    }
    std::string opened() {
        // The opener is started, not waited for: wait until its line is complete.
        std::string text;
        // Polls every 10 ms for at most 1000 tries, about ten seconds, until the text ends with a
        // line feed. A missing or half-written file keeps the loop going; after the last try,
        // whatever was read is returned.
        for (int i = 0; i < 1000 && !text.ends_with("\n"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = testing::read_file(bin.path() / "opened");
        }
        return text;
    }
};

TEST_F(RecordingOpener, OpenLogsCreatesTheFolderAndHandsItOver) {
    testing::TempFolder home;
    const auto logs = home.path() / "local" / "logs";
    // Both levels, local and logs, are missing at first; open_logs must create them before handing
    // the path over.
    ASSERT_TRUE(open_logs(logs, shell_open));
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    // Exactly one line means the folder went over as a single argument.
    EXPECT_EQ(opened(), logs.string() + "\n");
}

TEST_F(RecordingOpener, AProjectPageGoesToXdgOpenAsOneArgument) {
    // The "?", "=" and "&" have to reach the script untouched; one recorded line shows the address
    // arrived whole, as one argument.
    ASSERT_TRUE(open_release(kWhere, "https://tovimar.example/feedback?a=1&b=2", shell_open));
    EXPECT_EQ(opened(), "https://tovimar.example/feedback?a=1&b=2\n");
}

}  // namespace
}  // namespace tovimar::app::services
