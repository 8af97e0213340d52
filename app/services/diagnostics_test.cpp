// The diagnostics rows and the system's version on Linux.
#include "app/services/diagnostics.hpp"

#include <gtest/gtest.h>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

// An empty encoder list must show "none", and the defaults give the Settings text. The test
// expects "0.1.8" as the app version.
TEST(DiagnosticsRows, ReadInOrderWithDefaultsAndEmptyLists) {
    DiagnosticsFacts facts;
    facts.system = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64";
    facts.web_engine = "2.44.1";
    const auto rows = diagnostics_rows(facts);
    const std::vector<DiagnosticsRow> expected = {
        {"Tovimar Desktop", "0.1.8"},
        {"System", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
        {"Architecture", build_architecture()},
        {"WebView", "2.44.1"},
        {"Encoders that open here", "none"},
        {"Settings", "30 fps, 8 Mbit/s, encoder auto, with sound, language auto"},
        {"Paired receivers", "0"},
    };
    EXPECT_EQ(rows, expected);
    // Only the encoders, sound and receiver count change, so only rows 4 to 6 are checked again.
    facts.encoders = {"nvenc", "x264"};
    facts.send_audio = false;
    facts.paired_receivers = 3;
    const auto changed = diagnostics_rows(facts);
    EXPECT_EQ(changed[4].second, "nvenc, x264");
    EXPECT_EQ(changed[5].second, "30 fps, 8 Mbit/s, encoder auto, no sound, language auto");
    EXPECT_EQ(changed[6].second, "3");
}

TEST(SystemVersion, ReadsThePrettyNameAndTheKernel) {
    EXPECT_EQ(pretty_name_of("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Inside single quotes, double quotes stay and nothing is unescaped.
    EXPECT_EQ(pretty_name_of("PRETTY_NAME='Arch \"Linux\"'"), "Arch \"Linux\"");
    EXPECT_EQ(pretty_name_of("PRETTY_NAME=\"A \\\"B\\\"\""), "A \"B\"");
    EXPECT_EQ(pretty_name_of("PRETTY_NAME=Plain"), "Plain");
    // An empty quoted value counts as no name.
    EXPECT_EQ(pretty_name_of("NAME=x\nPRETTY_NAME=\"\"\n"), std::nullopt);

    testing::TempFolder folder;
    testing::write_file(folder.path() / "os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    const std::string text = system_version_text(folder.path() / "os-release");
    EXPECT_TRUE(text.starts_with("Test OS 1, Linux ")) << text;
    // value() throws when uname fails, so this test needs a readable kernel release.
    EXPECT_EQ(text, "Test OS 1, Linux " + kernel_release().value());
    // A missing os-release file gives only "Linux " and the release.
    EXPECT_EQ(system_version_text(folder.path() / "missing"), "Linux " + *kernel_release());
}

TEST(SystemVersion, TakesThreeNumbersOfTheKernelRelease) {
    EXPECT_EQ(parse_system_version("6.1.0-18-amd64"), "6.1.0");
    // A fourth number is dropped, along with everything after it.
    EXPECT_EQ(parse_system_version("5.15.133.1-microsoft-standard-WSL2"), "5.15.133");
    EXPECT_EQ(parse_system_version("6.8"), std::nullopt);
    // An empty middle number makes the release unreadable.
    EXPECT_EQ(parse_system_version("6..1"), std::nullopt);
    EXPECT_EQ(parse_system_version(""), std::nullopt);
    EXPECT_EQ(parse_system_version("Linux"), std::nullopt);
}

TEST(DiagnosticsLog, IsTheRedactedNewestFortyThousandBytes) {
    testing::TempFolder logs;
    std::string log;
    for (int i = 0; i < 1000; ++i) {
        // Each line is "line from " (10), "10.0.0." (7), one to three digits, a space and 60 y's:
        // 78 plus the digits, and then a newline.
        log += "line from 10.0.0." + std::to_string(i % 250) + " " + std::string(60, 'y') + "\n";
    }
    testing::write_file(logs.path() / "tovimar-desktop.log", log);
    const std::string view = diagnostics_log(logs.path(), "/home/ann");
    EXPECT_EQ(view.find("10.0.0."), std::string::npos);
    // The view starts at a whole line, and its address is replaced by <ip>.
    EXPECT_TRUE(view.starts_with("line from <ip> "));
    // The newest lines whose sizes (plus one each) add up to at most 40,000 bytes.
    std::size_t sum = 0;
    int fitting = 0;
    for (int i = 999; i >= 0; --i) {
        // The line length plus one for its newline, summed from the newest line back until the sum
        // passes 40,000.
        sum += 78 + std::to_string(i % 250).size() + 1;
        if (sum > 40000) {
            break;
        }
        ++fitting;
    }
    // Newlines plus one, because the last line has no trailing newline, as ends_with checks.
    EXPECT_EQ(std::count(view.begin(), view.end(), '\n') + 1, fitting);
    EXPECT_TRUE(view.ends_with("line from <ip> " + std::string(60, 'y')));
}

}  // namespace
}  // namespace tovimar::app::services
