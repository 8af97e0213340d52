/*
 * Tests for the settings file: how text of any shape reads into a Settings value, the exact bytes
 * a save writes, the round trip through a load, and saves that fail. Every case compares whole
 * Settings values, so an unexpected change to any field fails the test, not only to the field a
 * case is about.
 */
#include "app/core/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/link/testing/temp_folder.hpp"

namespace tovimar::app {
namespace {

using ::tovimar::testing::TempFolder;

// Starts from a default Settings and applies `change`, so each expected value in the table names
// only the fields that differ from the defaults.
Settings with(std::function<void(Settings&)> change) {
    Settings settings;
    change(settings);
    return settings;
}

// Anything that is not a JSON object or array gives the defaults. Values out of range are repaired
// one field at a time: in {"bitrate_mbps": 2, "fps": 45} the 2 is kept while fps falls back to its
// default. Migration of "quality" happens only when neither "bitrate_mbps" nor "fps" is present:
// with "fps": 60 and "saver", the bitrate stays at its default instead of becoming 4. "quality" is
// not a settings key, so when it is written twice the last value wins instead of the file being
// lost.
TEST(SettingsFile, ReadingRepairsAndMigrates) {
    const Settings defaults;
    const struct {
        const char* text;
        Settings expected;
    } cases[] = {
        {"", defaults},
        {"not json", defaults},
        {"null", defaults},
        {"\"text\"", defaults},
        {"42", defaults},
        {"true", defaults},
        {R"({"fps": 60})", with([](Settings& s) { s.fps = 60; })},
        {R"({"bitrate_mbps": 25})", defaults},
        {R"({"bitrate_mbps": 0})", defaults},
        {R"({"bitrate_mbps": 2, "fps": 45})", with([](Settings& s) { s.bitrate_mbps = 2; })},
        // A wrong type anywhere loses the whole file (and no migration: the key is there).
        {R"({"bitrate_mbps": 12.5, "fps": 60})", defaults},
        {R"({"bitrate_mbps": 12.0, "fps": 60})", defaults},
        {R"({"bitrate_mbps": -3, "fps": 60})", defaults},
        {R"({"bitrate_mbps": 4294967296, "fps": 60})", defaults},
        {R"({"send_audio": "false", "fps": 60})", defaults},
        {R"({"encoder": 3, "fps": 60})", defaults},
        {R"({"language": null, "fps": 60})", defaults},
        // A settings key written twice loses the whole file, whichever value came last.
        {R"({"fps": 60, "fps": 60})", defaults},
        {R"({"quality": "saver", "quality": "smooth"})",
         with([](Settings& s) { s.bitrate_mbps = 10, s.fps = 60; })},
        // The older "quality" word.
        {R"({"quality": "smooth"})", with([](Settings& s) { s.bitrate_mbps = 10, s.fps = 60; })},
        {R"({"quality": "saver"})", with([](Settings& s) { s.bitrate_mbps = 4; })},
        {R"({"quality": "balanced"})", defaults},
        {R"({"quality": "odd"})", defaults},
        {R"({"quality": 3})", defaults},
        {R"({"bitrate_mbps": 6, "quality": "smooth"})",
         with([](Settings& s) { s.bitrate_mbps = 6; })},
        {R"({"fps": 60, "quality": "saver"})", with([](Settings& s) { s.fps = 60; })},
        // Unknown keys are ignored; texts outside their lists are kept.
        {R"({"theme": "dark", "encoder": "qsv", "source_kind": "area"})",
         with([](Settings& s) { s.encoder = "qsv", s.source_kind = "area"; })},
        // The array form: values in declaration order, missing ones default.
        {R"([12, 60, false])",
         with([](Settings& s) { s.bitrate_mbps = 12, s.fps = 60, s.send_audio = false; })},
        {R"([12, 60, "no"])", defaults},
        {R"([8,30,true,true,false,true,"",false,"auto","h264","auto","","monitor","","",false,false,1])",
         defaults},
        {"\xef\xbb\xbf{\"fps\": 60}", with([](Settings& s) { s.fps = 60; })},
        {"{\"source_window\": \"\xff\"}", defaults},  // not UTF-8
    };
    // Streaming `c.text` into the expectation names the input of any case that fails.
    for (const auto& c : cases) {
        EXPECT_EQ(settings_from_text(c.text), c.expected) << c.text;
    }
}

// The folder "new/folder" does not exist yet, so a save has to create the missing parents. The key
// order is the same as the positions of the array form, there is no newline after the closing
// brace, and quotes and the line break in `source_window` are escaped while the non-ASCII dash is
// written unescaped.
TEST(SettingsFile, SavedBytesAreExact) {
    TempFolder root;
    Settings settings;
    settings.source_window = "Notes — \"draft\"\n";
    settings.last_receiver = "tv-1";
    const auto folder = root.path() / "new" / "folder";
    ASSERT_TRUE(save_settings(folder, settings).has_value());
    std::ifstream file(folder / kSettingsFileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "{\n"
              "  \"bitrate_mbps\": 8,\n"
              "  \"fps\": 30,\n"
              "  \"send_audio\": true,\n"
              "  \"minimize_on_cast\": true,\n"
              "  \"error_reports\": false,\n"
              "  \"check_updates\": true,\n"
              "  \"ignored_update\": \"\",\n"
              "  \"usage_stats\": false,\n"
              "  \"encoder\": \"auto\",\n"
              "  \"video_format\": \"h264\",\n"
              "  \"language\": \"auto\",\n"
              "  \"last_receiver\": \"tv-1\",\n"
              "  \"source_kind\": \"monitor\",\n"
              "  \"source_monitor\": \"\",\n"
              "  \"source_window\": \"Notes — \\\"draft\\\"\\n\",\n"
              "  \"welcome_done\": false,\n"
              "  \"migrated\": false\n"
              "}");
    // The save goes through a temporary file next to the target; none may be left behind after it
    // succeeds.
    EXPECT_FALSE(std::filesystem::exists(folder / kSettingsTempFileName));
    // Loading the bytes just written gives back the same value, unknown-free and unrepaired.
    EXPECT_EQ(load_settings(folder), settings);
}

// 99 is out of range and is read back as the default 8; unknown keys are not carried through a
// load, so the save drops "theme".
TEST(SettingsFile, ASaveDropsUnknownKeysAndKeepsRepairedValues) {
    TempFolder root;
    std::ofstream(root.path() / kSettingsFileName) << R"({"theme": "x", "bitrate_mbps": 99})";
    Settings loaded = load_settings(root.path());
    EXPECT_EQ(loaded.bitrate_mbps, 8u);
    ASSERT_TRUE(save_settings(root.path(), loaded).has_value());
    std::ifstream file(root.path() / kSettingsFileName);
    std::ostringstream text;
    text << file.rdbuf();
    // The written file equals `settings_file_text` of the value, so that function is what a save
    // puts on the disk.
    EXPECT_EQ(text.str(), settings_file_text(loaded));
    EXPECT_EQ(text.str().find("theme"), std::string::npos);
}

// A folder that does not exist reads as the defaults, not as an error.
TEST(SettingsFile, MissingFileGivesDefaultsAndAFailedSaveSaysWhy) {
    TempFolder root;
    EXPECT_EQ(load_settings(root.path() / "none"), Settings{});
    // "plain" is an ordinary file, so a folder below it cannot be made and the save has to fail
    // with a non-empty reason.
    std::ofstream(root.path() / "plain") << "x";
    auto saved = save_settings(root.path() / "plain" / "inside", Settings{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
    // A folder where the file should be: the rename fails, the old content is untouched.
    std::filesystem::create_directories(root.path() / "blocked" / kSettingsFileName / "x");
    auto blocked = save_settings(root.path() / "blocked", Settings{});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().empty());
}

}  // namespace
}  // namespace tovimar::app
