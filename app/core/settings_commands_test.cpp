/*
 * Exercises set_settings and reset_settings against an app context built in a temporary folder
 * with a fake shell. The fixture records each usage-stats hook call as "usage was->now" text, so
 * tests can check how many side effects followed and which ones. The tests compare exact failure
 * texts, check that memory and the file stay unchanged after a refusal, and check the key order,
 * byte limits, side effects, failed saves and the fields reset keeps.
 */
#include "app/core/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/fake_shell.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar::app {
namespace {

using ::tovimar::app::testing::FakeShell;
using ::tovimar::testing::TempFolder;

// Members are initialized in declaration order: root and shell must exist before app is built from
// them.
struct SettingsFixture : ::testing::Test {
    TempFolder root;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    AppHandle app = make_app_context(app_folders_under(root.path()), shell);
    std::vector<std::string> hooks;

    SettingsFixture() {
        // Replaces the hook after make_app_context; the lambda captures this, so the fixture must
        // outlive every call.
        app->services.usage_stats_changed = [this](bool was, bool now) {
            hooks.push_back(std::string("usage ") + (was ? "on" : "off") + "->" +
                            (now ? "on" : "off"));
        };
    }
    std::filesystem::path settings_file() const {
        return *app->folders.app_data / kSettingsFileName;
    }
};

TEST_F(SettingsFixture, PatchValidationTextsAndOrder) {
    const struct {
        const char* patch;
        const char* error;
    } cases[] = {
        {R"({"fps": 45})", "fps: 30 or 60"},
        {R"({"fps": 61})", "fps: a whole number from 30 to 60"},
        {R"({"fps": "60"})", "fps: a whole number from 30 to 60"},
        {R"({"fps": 60.0})", "fps: a whole number from 30 to 60"},
        {R"({"fps": -30})", "fps: a whole number from 30 to 60"},
        {R"({"fps": 45, "bitrate_mbps": 1})", "bitrate_mbps: a whole number from 2 to 20"},
        {R"({"bitrate_mbps": 21})", "bitrate_mbps: a whole number from 2 to 20"},
        {R"({"bitrate_mbps": null})", "bitrate_mbps: a whole number from 2 to 20"},
        {R"({"encoder": "qsv"})", "encoder: not one of auto, amf, nvenc, x264"},
        {R"({"encoder": 3})", "encoder: not one of auto, amf, nvenc, x264"},
        {R"({"video_format": "H264"})", "video_format: not one of auto, h264, h265"},
        {R"({"language": "de"})", "language: not one of auto, zh, en"},
        {R"({"source_kind": " monitor"})", "source_kind: not one of monitor, window"},
        {R"({"quality": "fast"})", "quality: not one of saver, balanced, smooth"},
        {R"({"send_audio": 1})", "send_audio: must be true or false"},
        {R"({"welcome_done": "true"})", "welcome_done: must be true or false"},
        {R"({"ignored_update": "v1.2"})", "ignored_update: not a version"},
        {R"({"ignored_update": 12})", "ignored_update: must be text of at most 512 bytes"},
        {R"({"source_window": ["x"]})", "source_window: must be text of at most 512 bytes"},
        // Byte order of keys decides which failure is reported.
        {R"({"welcome_done": 0, "check_updates": 0})", "check_updates: must be true or false"},
        {R"({"video_format": 1, "encoder": 1})", "encoder: not one of auto, amf, nvenc, x264"},
        {"[]", "settings must be an object"},
        {"\"fps\"", "settings must be an object"},
        {"null", "settings must be an object"},
    };
    // The first valid patch sets a known ignored_update and creates the file, so every failing
    // case after it has a value and a file to compare against. It also makes the one hook call
    // counted at the end.
    ASSERT_TRUE(set_settings(*app, Json::parse(R"({"ignored_update": "1.2"})")).has_value());
    for (const auto& c : cases) {
        // The text is re-serialized from the loaded record, so the comparison does not depend on
        // how the file was formatted.
        const std::string before = std::filesystem::exists(settings_file())
                                       ? settings_file_text(load_settings(*app->folders.app_data))
                                       : "";
        auto result = set_settings(*app, Json::parse(c.patch));
        ASSERT_FALSE(result.has_value()) << c.patch;
        EXPECT_EQ(result.error(), c.error) << c.patch;
        // Nothing stored, nothing saved.
        EXPECT_EQ(app->settings.copy().ignored_update, "1.2");
        if (!before.empty()) {
            EXPECT_EQ(settings_file_text(load_settings(*app->folders.app_data)), before);
        }
    }
    EXPECT_EQ(hooks.size(), 1u);  // only the one patch that passed
}

TEST_F(SettingsFixture, TextLimitsCountBytes) {
    const std::string ok(512, 'a');
    // Together with the two-byte "é" this makes 513 bytes but only 512 letters, which shows the
    // limit counts bytes.
    const std::string long_text(511, 'a');
    EXPECT_TRUE(set_settings(*app, Json{{"source_window", ok}}).has_value());
    // 511 bytes and one two-byte letter: 513 bytes.
    auto result = set_settings(*app, Json{{"last_receiver", long_text + "é"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "last_receiver: must be text of at most 512 bytes");
    // "1." plus 511 zeros is 513 bytes; the length check runs before the version check, so the
    // length text is reported.
    const std::string version_513 = "1." + std::string(511, '0');
    auto version = set_settings(*app, Json{{"ignored_update", version_513}});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error(), "ignored_update: must be text of at most 512 bytes");
    // Texts are taken as sent, blanks included; an empty version clears the skipped one.
    ASSERT_TRUE(
        set_settings(*app, Json{{"source_window", "  Editor "}, {"ignored_update", "0.2.0-rc.1"}})
            .has_value());
    EXPECT_EQ(app->settings.copy().source_window, "  Editor ");
    ASSERT_TRUE(set_settings(*app, Json{{"ignored_update", ""}}).has_value());
    EXPECT_EQ(app->settings.copy().ignored_update, "");
}

TEST_F(SettingsFixture, QualityComesAfterTheNumbers) {
    auto result =
        set_settings(*app, Json::parse(R"({"quality": "smooth", "fps": 30, "bitrate_mbps": 3})"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bitrate_mbps, 10u);
    EXPECT_EQ(result->fps, 60u);
    // "quality" itself is never stored; the answer is the whole record in declaration order.
    EXPECT_EQ(settings_to_json(*result).begin().key(), "bitrate_mbps");
    EXPECT_EQ(load_settings(*app->folders.app_data), *result);
}

TEST_F(SettingsFixture, SideEffectsFollowASuccessfulSave) {
    shell->tray = true;
    ASSERT_TRUE(
        set_settings(*app, Json::parse(R"({"usage_stats": true, "language": "en"})")).has_value());
    ASSERT_TRUE(
        set_settings(*app, Json::parse(R"({"language": "en"})")).has_value());  // same: no relabel
    ASSERT_TRUE(
        set_settings(*app, Json::parse(R"({"language": "zh", "usage_stats": false})")).has_value());
    // An empty patch still saves and fires the hook as off->off.
    ASSERT_TRUE(set_settings(*app, Json::object()).has_value());  // still saves
    EXPECT_EQ(hooks, (std::vector<std::string>{"usage off->on", "usage on->on", "usage on->off",
                                               "usage off->off"}));
    // Only the first patch (from the default language to en) and the third (en to zh) relabel; the
    // second repeats en.
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"relabel:en", "relabel:zh"}));

    // Without a tray nothing is relabelled.
    shell->tray = false;
    shell->clear();
    ASSERT_TRUE(set_settings(*app, Json::parse(R"({"language": "en"})")).has_value());
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(SettingsFixture, AFailedSaveChangesNothing) {
    ASSERT_TRUE(set_settings(*app, Json::parse(R"({"fps": 60})")).has_value());
    hooks.clear();
    // The folder turns into a file: the save cannot create it.
    std::filesystem::remove_all(*app->folders.app_data);
    std::ofstream(*app->folders.app_data) << "x";
    auto result = set_settings(*app, Json::parse(R"({"fps": 30, "usage_stats": true})"));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(app->settings.copy().fps, 60u);
    EXPECT_TRUE(hooks.empty());
    // The reset fails the same way and leaves fps at 60 in memory.
    auto reset = reset_settings(*app);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(app->settings.copy().fps, 60u);
}

// The seven kept choices are ignored_update, last_receiver, source_kind, source_monitor,
// source_window, welcome_done and migrated.
TEST_F(SettingsFixture, ResetKeepsTheSevenChoices) {
    Settings chosen;
    chosen.bitrate_mbps = 12;
    chosen.fps = 60;
    chosen.send_audio = false;
    chosen.minimize_on_cast = false;
    chosen.error_reports = true;
    chosen.check_updates = false;
    chosen.ignored_update = "0.2.0";
    chosen.usage_stats = true;
    chosen.encoder = "x264";
    chosen.video_format = "h265";
    chosen.language = "zh";
    chosen.last_receiver = "tv";
    chosen.source_kind = "window";
    chosen.source_monitor = "1";
    chosen.source_window = "Editor";
    chosen.welcome_done = true;
    chosen.migrated = true;
    // Written straight into memory, without apply_setting, so reset starts from a known record
    // with every field changed.
    app->settings.settings = chosen;

    auto reset = reset_settings(*app);
    ASSERT_TRUE(reset.has_value());
    Settings expected;
    expected.ignored_update = "0.2.0";
    expected.last_receiver = "tv";
    expected.source_kind = "window";
    expected.source_monitor = "1";
    expected.source_window = "Editor";
    expected.welcome_done = true;
    expected.migrated = true;
    EXPECT_EQ(*reset, expected);
    EXPECT_EQ(app->settings.copy(), expected);
    EXPECT_EQ(load_settings(*app->folders.app_data), expected);
    // usage_stats was on, so reset reports on->off exactly once.
    EXPECT_EQ(hooks, std::vector<std::string>{"usage on->off"});
    std::ifstream log(*app->folders.logs / kLogFileName);
    std::string line;
    std::getline(log, line);
    // Only the line's ending is compared.
    EXPECT_TRUE(line.ends_with("Z settings restored to the defaults")) << line;
}

}  // namespace
}  // namespace tovimar::app
