// What leaves the computer in a report: the home folder, addresses and receiver names taken out.
#include "app/services/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

struct RedactCase {
    const char* text;
    const char* home;
    const char* expected;
};

TEST(RedactPrivate, TakesOutHomeAddressesAndNames) {
    const RedactCase cases[] = {
        // The home folder in any case and either separator form.
        {"C:\\Users\\Ann\\AppData and c:/users/ann/x", "C:\\Users\\Ann", "~\\AppData and ~/x"},
        {"/home/ann/.config /HOME/ANN", "/home/ann", "~/.config ~"},
        {"\\home\\ann\\x", "/home/ann", "~\\x"},
        {"/abc stays", "/ab", "/abc stays"},  // a home of three bytes or fewer is left alone
        {"ÄÖ/home/Ä", "/home/ä", "ÄÖ~"},
        // IPv4.
        {"to 192.168.1.20:7000 now", "", "to <ip>:7000 now"},
        {"ends with 10.0.0.5.", "", "ends with <ip>."},
        {"010.001.002.003", "", "<ip>"},
        {"10.0.19045.3803 0.1.8 1.2.3.4.5 256.1.1.1 .1.2.3.4 1..2.3.4", "",
         "10.0.19045.3803 0.1.8 1.2.3.4.5 256.1.1.1 .1.2.3.4 1..2.3.4"},
        {"2026-01-02 03:04:05Z", "", "2026-01-02 03:04:05Z"},
        // IPv6, with brackets, a zone, a mapped IPv4 and a trailing full stop.
        {"to [fe80::1c2:3ff:fe4d:5e6f]:7000", "", "to [<ip>]:7000"},
        {"from fe80::1%eth0 and 2001:db8::7.", "", "from <ip> and <ip>."},
        {"::ffff:192.168.1.2 x", "", "<ip> x"},
        {"address 2001:db8:0:0:0:0:0:1: refused", "", "address <ip>: refused"},
        {"std::string aa:bb:cc:dd:ee:ff 12:30:00 a:: ::1", "",
         "std::string aa:bb:cc:dd:ee:ff 12:30:00 a:: ::1"},
        // Receiver names as the log shows them.
        {"receiver: \"Living room\" 1920x1080", "", "receiver: \"<name>\" 1920x1080"},
        {"receiver: \"\" x", "", "receiver: \"<name>\" x"},
        {"receiver: \"Ann's \\\"big\\\" TV\" rest", "", "receiver: \"<name>\" rest"},
        {"receiver: \"back\\\\\" after \"x\"", "", "receiver: \"<name>\" after \"x\""},
        {"receiver: \"unclosed name", "", "receiver: \"unclosed name"},
        {"receiver: \"a\" receiver: \"b\"", "", "receiver: \"<name>\" receiver: \"<name>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_private(c.text, c.home), c.expected);
    }
}

TEST(RedactPrivate, TakesOutEverySpellingOfTheHomeFolder) {
    // The real folder, and a link that leads to it (the home as the environment names it).
    testing::TempFolder root;
    const auto real = root.path() / "disk" / "ann";
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, root.path() / "ann");
    const std::string link = (root.path() / "ann").string();
    const std::string resolved = std::filesystem::canonical(real).string();
    auto backslashed = [](std::string text) {
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    };
    const struct {
        std::string text;
        std::string home;
        std::string expected;
    } cases[] = {
        // A trailing separator belongs to the folder's name, not to what follows it.
        {"/home/user/.local and /home/user", "/home/user/", "~/.local and ~"},
        {"C:\\Users\\Ann\\AppData", "C:\\Users\\Ann\\", "~\\AppData"},
        {"/abc/x", "/ab/", "/abc/x"},  // still three bytes or fewer
        {"/x", "/", "/x"},
        // A home reached through a link: both names, in any case and separator form.
        {link + "/.config " + resolved + "/.cache", link, "~/.config ~/.cache"},
        {link + "/a " + resolved + "/b", link + "/", "~/a ~/b"},
        {backslashed(resolved) + "\\x", link, "~\\x"},
        {"/nowhere/ann stays", "/nowhere/ann/", "~ stays"},  // a home that does not exist
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_private(c.text, c.home), c.expected);
    }
}

TEST(ReplaceCi, FallsBackToExactWhenLowerCasingChangesLength) {
    // U+0130 (İ) lower-cases to a one-byte "i" plus a combining mark elsewhere; here any
    // length-changing character makes the whole comparison exact.
    EXPECT_EQ(replace_ci("\xC4\xB0 /Home/x /home/x", "/home/x"), "\xC4\xB0 /Home/x ~");
    EXPECT_EQ(replace_ci("aAaA", "aa"), "~~");
}

TEST(LogTail, KeepsTheNewestWholeLinesThatFit) {
    const std::vector<std::string> lines = {"first", "second", "third"};
    EXPECT_EQ(log_tail(lines, 100), "first\nsecond\nthird");
    EXPECT_EQ(log_tail(lines, 13), "second\nthird");  // 6 + 7
    EXPECT_EQ(log_tail(lines, 12), "third");
    EXPECT_EQ(log_tail(lines, 6), "third");  // "third" and its line feed fit exactly
    EXPECT_EQ(log_tail(lines, 5), "");       // a last line as long as the budget does not
    EXPECT_EQ(log_tail({"a", std::string(50, 'x'), "b"}, 10),
              "b");  // an older short line stays out
    EXPECT_EQ(log_tail(lines, 0), "");
}

TEST(ReadLogLines, ReadsTheOlderFileFirst) {
    testing::TempFolder logs;
    testing::write_file(logs.path() / "tovimar-desktop.old.log", "old 1\r\nold 2\n");
    testing::write_file(logs.path() / "tovimar-desktop.log", "new 1\n\nnew \xff\nlast");
    EXPECT_EQ(read_log_lines(logs.path()), (std::vector<std::string>{"old 1", "old 2", "new 1", "",
                                                                     "new \xEF\xBF\xBD", "last"}));
    EXPECT_TRUE(read_log_lines(logs.path() / "missing").empty());
}

}  // namespace
}  // namespace tovimar::app::services
