// The user's settings: the `Settings` record, its defaults and "settings.json".
//
// The file is one JSON object with the seventeen keys in declaration order, indented by two
// blanks, with no line break after the closing brace. Reading never fails: a missing, unreadable
// or damaged file (not UTF-8, not JSON, a value of the wrong type, a key written twice) gives the
// defaults, and values out of range are repaired. Files of older versions that kept a "quality"
// word instead of a bitrate and a frame rate are migrated. Writing goes through
// "settings.json.tmp", flushed to disk before it replaces the file, so that a crash or a power cut
// leaves either the old or the new file whole, never an empty one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/result.hpp"

namespace tovimar::app {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kSettingsTempFileName = "settings.json.tmp";

struct Settings {
    std::uint32_t bitrate_mbps = 8;  // video bitrate in Mbit/s, 2 to 20
    std::uint32_t fps = 30;          // 30 or 60
    bool send_audio = true;
    bool minimize_on_cast = true;
    bool error_reports = false;
    bool check_updates = true;
    std::string ignored_update;  // a version the user skips, or empty
    bool usage_stats = false;
    std::string encoder = "auto";       // auto, amf, nvenc, x264 (qsv and sw also start)
    std::string video_format = "h264";  // auto, h264, h265
    std::string language = "auto";      // auto, zh, en
    std::string last_receiver;          // id of the receiver chosen last
    std::string source_kind = "monitor";
    std::string source_monitor;  // the monitor's index as decimal text
    std::string source_window;   // the window's title
    bool welcome_done = false;
    bool migrated = false;

    bool operator==(const Settings&) const = default;
};

// The record as a JSON object, keys in declaration order.
nlohmann::ordered_json settings_to_json(const Settings& settings);

// The file's text for a record, exactly as save_settings writes it.
std::string settings_file_text(const Settings& settings);

// The record a file's text gives (defaults, repair and migration included).
Settings settings_from_text(const std::string& text);

// Reads "settings.json" in the folder; never fails.
Settings load_settings(const std::filesystem::path& folder);

// Writes "settings.json" in the folder (creating the folder); the system's error text on failure.
Result<void, std::string> save_settings(const std::filesystem::path& folder,
                                        const Settings& settings);

}  // namespace tovimar::app
