// The window list's rules on a made-up enumeration, the monitor label and the capture errors.
#include "core/capture/source_lists.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

// Only the title is set; every other field keeps WindowEntry's defaults, which pass all of the
// window tests, so the title alone decides the outcome.
WindowEntry window(std::string title) {
    WindowEntry entry;
    entry.title = std::move(title);
    return entry;
}

TEST(MonitorLabel, ReadsIndexSizeAndRefresh) {
    EXPECT_EQ(monitor_label(0, 1920, 1080, 60), "0: 1920x1080 @ 60 Hz");
    // Zero width, height and refresh are printed as plain numbers rather than refused.
    EXPECT_EQ(monitor_label(1, 0, 0, 0), "1: 0x0 @ 0 Hz");
}

TEST(CaptureErrorText, ShowsKindPrefix) {
    EXPECT_EQ(CaptureError::not_found("monitor 3").display(), "not found: monitor 3");
    EXPECT_EQ(CaptureError::failed("capture flags missing").display(),
              "capture failed: capture flags missing");
}

TEST(TrimTitle, RemovesUnicodeSpaceAtBothEndsOnly) {
    struct Case {
        const char* raw;
        const char* trimmed;
    };
    // White space goes only at the ends, in ASCII and non-ASCII forms alike; the double space
    // inside "My  Notes" stays, and an all-space or empty title becomes empty.
    const Case cases[] = {
        {"  Notes  ", "Notes"},
        {"\t\nNotes\r\x0B\x0C", "Notes"},
        {"\xC2\xA0Notes\xE3\x80\x80", "Notes"},  // no-break space, ideographic space
        {"\xE2\x80\x83My  Notes\xE2\x80\xA8", "My  Notes"},
        {"   ", ""},
        {"", ""},
        {"\xE2\x80\x8BNotes", "\xE2\x80\x8BNotes"},  // zero-width space is not white space
    };
    for (const Case& test : cases) {
        EXPECT_EQ(trim_title(test.raw), test.trimmed) << "title: \"" << test.raw << "\"";
    }
}

TEST(TitleFilter, DropsEmptyProgramNamesAndShellWindows) {
    struct Case {
        const char* title;
        bool listed;
    };
    // The .exe test ignores case but needs the dot at the very end, so "exe" and "setup.exe -
    // Notes" stay; shell titles must match whole, so "Program Manager 2" stays.
    const Case cases[] = {
        {"", false},
        {"setup.EXE", false},
        {"setup.exe", false},
        {"Setup.ExE", false},
        {".exe", false},
        {"Program Manager", false},
        {"Windows \xE8\xBE\x93\xE5\x85\xA5\xE4\xBD\x93\xE9\xAA\x8C", false},
        {"Program Manager 2", true},
        {"setup.exe - Notes", true},
        {"exe", true},
        {"Notes", true},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(title_passes_filter(test.title), test.listed)
            << "title: \"" << test.title << "\"";
    }
}

TEST(SelectWindowTitles, KeepsOnlyCapturableWindowsOfOtherPrograms) {
    // The padded "  Notes  " and the later "Notes" both trim to "Notes", so the result shows
    // trimming and duplicate removal together.
    std::vector<WindowEntry> windows = {window("  Notes  ")};
    auto add = [&](const char* title, auto change) {
        WindowEntry entry = window(title);
        change(entry);
        windows.push_back(entry);
    };
    // Each entry below breaks one rule (a flag, invalid text, the .exe ending, an empty title),
    // except "Notes" and "Program Manager 2".
    add("Hidden", [](WindowEntry& w) { w.visible = false; });
    add("Ours", [](WindowEntry& w) { w.own_process = true; });
    add("No size", [](WindowEntry& w) { w.geometry_known = false; });
    add("Child", [](WindowEntry& w) { w.child = true; });
    add("Tool", [](WindowEntry& w) { w.tool = true; });
    add("Bad\xFF", [](WindowEntry& w) { w.title_valid = false; });
    add("Notes", [](WindowEntry&) {});
    add("setup.EXE", [](WindowEntry&) {});
    add("Program Manager 2", [](WindowEntry&) {});
    add("", [](WindowEntry&) {});

    EXPECT_EQ(select_window_titles(windows),
              (std::vector<std::string>{"Notes", "Program Manager 2"}));
}

TEST(SelectWindowTitles, SortsByBytesUpperCaseFirstPrefixFirst) {
    const std::vector<WindowEntry> windows = {
        window("b"), window("B"), window("a"), window("ab"), window("\xC3\xA9t\xC3\xA9"),
        window("z")};
    // Byte order puts 'B' (0x42) before every lower-case letter and a prefix before its longer
    // string, and it puts the title starting with byte 0xC3 after all the ASCII ones.
    EXPECT_EQ(select_window_titles(windows),
              (std::vector<std::string>{"B", "a", "ab", "b", "z", "\xC3\xA9t\xC3\xA9"}));
}

TEST(FirstWindowContaining, FindsFirstCapturableMatchCaseSensitively) {
    WindowEntry hidden = window("Hidden Notes");
    hidden.visible = false;
    hidden.process_id = 7;
    WindowEntry invalid = window("Notes\xFF");
    invalid.title_valid = false;
    WindowEntry editor = window("My Notes - Editor");
    editor.process_id = 42;
    WindowEntry second = window("Notes 2");
    second.process_id = 43;
    const std::vector<WindowEntry> windows = {hidden, invalid, editor, second};

    // The hidden and invalid entries come first and contain "Notes" but are passed over, so the
    // match is the editor window, where "Notes" sits mid-title.
    ASSERT_TRUE(first_window_containing(windows, "Notes"));
    EXPECT_EQ(first_window_containing(windows, "Notes")->process_id, 42u);
    // Matching is case-sensitive: "notes" is in no title.
    EXPECT_FALSE(first_window_containing(windows, "notes"));
    // An empty part matches the first window that can be captured and has valid text.
    EXPECT_EQ(first_window_containing(windows, "")->process_id, 42u);
    EXPECT_EQ(first_window_containing(windows, "Notes 2")->process_id, 43u);
    EXPECT_FALSE(first_window_containing(windows, "Calendar"));
}

TEST(Utf8, RejectsMalformedText) {
    EXPECT_TRUE(is_valid_utf8("Notes \xE8\xBE\x93 \xF0\x9F\x98\x80"));
    // Each malformed case trips a different check of decode_utf8: a lead byte with no valid
    // pattern, a value under its length's minimum, the surrogate range, a sequence running past
    // the end, a value above U+10FFFF.
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a UTF-16 surrogate
    EXPECT_FALSE(is_valid_utf8("\xE8\xBE"));          // cut short
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace tovimar
