/*
 * Validates the page's settings patches and applies them to the in-memory record in AppContext
 * while holding the settings mutex. set_settings sorts the patch keys, runs each through
 * apply_setting on a copy, saves the copy with save_settings, calls the usage-stats hook and
 * relabels the tray, and only then replaces the stored record. reset_settings follows the same
 * save-then-publish order for its fixed list of fields. apply_setting is stricter than reading the
 * file: a bad value is refused with a "key: reason" text rather than repaired.
 */
#include "app/core/settings_commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "app/core/interface_language.hpp"
#include "app/core/version_text.hpp"

namespace tovimar::app {

namespace {

// Counts bytes of UTF-8, not letters, since it is compared with std::string::size().
constexpr std::size_t kMaxTextBytes = 512;

std::string fail_text(const std::string& key, const std::string& rest) {
    return key + ": " + rest;
}

// A JSON number without fraction, not negative, in [low, high].
std::optional<std::uint32_t> whole_number_in(const Json& value, std::uint32_t low,
                                             std::uint32_t high) {
    // The JSON parser stores non-negative integer literals as unsigned, so 60 passes while -30
    // (signed) and 60.0 (float) fail here.
    if (!value.is_number_unsigned()) {
        return std::nullopt;  // negative integers and numbers with a fraction fail too
    }
    const std::uint64_t number = value.get<std::uint64_t>();
    // For example, bitrate 21 is above high 20 and fails; the range test comes before the cast, so
    // the cast never narrows.
    if (number < low || number > high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

// The comparison is exact and case-sensitive, so "H264" and " monitor" fail, and so do values that
// are not strings. The failure text lists the words in the given order, for example "encoder: not
// one of auto, amf, nvenc, x264". into may be null when only the check is wanted.
Result<void, std::string> check_one_of(const Json& value, std::initializer_list<const char*> words,
                                       const std::string& key, std::string* into) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        for (const char* word : words) {
            if (text == word) {
                if (into != nullptr) {
                    *into = text;
                }
                return {};
            }
        }
    }
    std::string list;
    for (const char* word : words) {
        list += list.empty() ? "" : ", ";
        list += word;
    }
    return unexpected(fail_text(key, "not one of " + list));
}

Result<void, std::string> short_text(const Json& value, const std::string& key, std::string& into) {
    // The 512 in the message has to match kMaxTextBytes. get_ref measures the text without copying
    // it first.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxTextBytes) {
        return unexpected(fail_text(key, "must be text of at most 512 bytes"));
    }
    into = value.get<std::string>();
    return {};
}

// Returns the member's address so that one boolean check serves all seven flag keys; nullptr for
// any other key.
bool* flag_field(Settings& s, const std::string& key) {
    if (key == "send_audio")
        return &s.send_audio;
    if (key == "minimize_on_cast")
        return &s.minimize_on_cast;
    if (key == "error_reports")
        return &s.error_reports;
    if (key == "check_updates")
        return &s.check_updates;
    if (key == "usage_stats")
        return &s.usage_stats;
    if (key == "welcome_done")
        return &s.welcome_done;
    if (key == "migrated")
        return &s.migrated;
    return nullptr;
}

void relabel_tray_if_language_changed(AppContext& app, const Settings& before,
                                      const Settings& after) {
    // Relabels only when the language really changed and a shell with a tray exists; setting the
    // same language again does nothing.
    if (before.language != after.language && app.shell && app.shell->has_tray()) {
        app.shell->relabel_tray(tray_language(after.language));
    }
}

}  // namespace

Result<void, std::string> apply_setting(Settings& s, const std::string& key, const Json& value) {
    if (key == "bitrate_mbps") {
        auto number = whole_number_in(value, 2, 20);
        if (!number) {
            return unexpected(fail_text(key, "a whole number from 2 to 20"));
        }
        s.bitrate_mbps = *number;
        return {};
    }
    if (key == "fps") {
        // fps is checked in two steps with different texts: 61 fails the range with "a whole
        // number from 30 to 60", while 45 passes the range and fails with "30 or 60".
        auto number = whole_number_in(value, 30, 60);
        if (!number) {
            return unexpected(fail_text(key, "a whole number from 30 to 60"));
        }
        if (*number != 30 && *number != 60) {
            return unexpected(fail_text(key, "30 or 60"));
        }
        s.fps = *number;
        return {};
    }
    if (key == "quality") {
        std::string word;
        // Because the keys are sorted, "quality" is applied after "bitrate_mbps" and "fps" and
        // overwrites both. For example, {"quality":"smooth","fps":30,"bitrate_mbps":3} ends at 10
        // Mbit/s and 60.
        auto checked = check_one_of(value, {"saver", "balanced", "smooth"}, key, &word);
        if (!checked) {
            return checked;
        }
        s.bitrate_mbps = word == "saver" ? 4 : word == "smooth" ? 10 : 8;
        s.fps = word == "smooth" ? 60 : 30;
        return {};
    }
    if (bool* field = flag_field(s, key)) {
        if (!value.is_boolean()) {
            return unexpected(fail_text(key, "must be true or false"));
        }
        *field = value.get<bool>();
        return {};
    }
    if (key == "ignored_update") {
        std::string text;
        auto checked = short_text(value, key, text);
        if (!checked) {
            return checked;
        }
        // An empty text clears the skipped version; any other text must pass is_version_text.
        if (!text.empty() && !is_version_text(text)) {
            return unexpected(fail_text(key, "not a version"));
        }
        s.ignored_update = std::move(text);
        return {};
    }
    if (key == "last_receiver") {
        return short_text(value, key, s.last_receiver);
    }
    if (key == "source_monitor") {
        return short_text(value, key, s.source_monitor);
    }
    if (key == "source_window") {
        return short_text(value, key, s.source_window);
    }
    if (key == "encoder") {
        return check_one_of(value, {"auto", "amf", "nvenc", "x264"}, key, &s.encoder);
    }
    if (key == "video_format") {
        return check_one_of(value, {"auto", "h264", "h265"}, key, &s.video_format);
    }
    if (key == "language") {
        return check_one_of(value, {"auto", "zh", "en"}, key, &s.language);
    }
    if (key == "source_kind") {
        return check_one_of(value, {"monitor", "window"}, key, &s.source_kind);
    }
    // Unknown keys succeed without effect, so a misspelled key changes nothing and reports
    // nothing.
    return {};  // not a setting: ignored
}

Settings get_settings(AppContext& app) {
    return app.settings.copy();
}

Result<Settings, std::string> set_settings(AppContext& app, const Json& patch) {
    // Held through checking, saving, the hook and the relabel, so two patches cannot interleave
    // their file writes and their in-memory updates.
    std::lock_guard lock(app.settings.mutex);
    const Settings old_settings = app.settings.settings;
    if (!patch.is_object()) {
        return unexpected(std::string("settings must be an object"));
    }
    std::vector<std::string> keys;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        keys.push_back(it.key());
    }
    // std::string's operator< gives byte order, so the first failure reported does not depend on
    // how the page ordered the keys.
    std::sort(keys.begin(), keys.end());
    Settings new_settings = old_settings;
    for (const std::string& key : keys) {
        auto applied = apply_setting(new_settings, key, patch.at(key));
        if (!applied) {
            return unexpected(std::move(applied).error());
        }
    }
    // The folder is checked only after every key passed, so a bad value is reported before a
    // missing folder.
    if (!app.folders.app_data) {
        return unexpected(app.folders.app_data.error());
    }
    auto saved = save_settings(*app.folders.app_data, new_settings);
    if (!saved) {
        return unexpected(std::move(saved).error());
    }
    // Called after every successful save, even when the switch stays the same (off->off for an
    // empty patch).
    if (app.services.usage_stats_changed) {
        app.services.usage_stats_changed(old_settings.usage_stats, new_settings.usage_stats);
    }
    relabel_tray_if_language_changed(app, old_settings, new_settings);
    // Memory changes last, so a failed save leaves the previous record in place.
    app.settings.settings = new_settings;
    return new_settings;
}

Result<Settings, std::string> reset_settings(AppContext& app) {
    std::lock_guard lock(app.settings.mutex);
    const Settings current = app.settings.settings;
    const Settings defaults;
    // Starting from the current record keeps ignored_update, last_receiver, the three source
    // fields, welcome_done and migrated.
    Settings reset = current;
    reset.bitrate_mbps = defaults.bitrate_mbps;
    reset.fps = defaults.fps;
    reset.send_audio = defaults.send_audio;
    reset.minimize_on_cast = defaults.minimize_on_cast;
    reset.error_reports = defaults.error_reports;
    reset.check_updates = defaults.check_updates;
    reset.usage_stats = defaults.usage_stats;
    reset.encoder = defaults.encoder;
    reset.video_format = defaults.video_format;
    reset.language = defaults.language;
    if (!app.folders.app_data) {
        return unexpected(app.folders.app_data.error());
    }
    auto saved = save_settings(*app.folders.app_data, reset);
    if (!saved) {
        return unexpected(std::move(saved).error());
    }
    if (app.services.usage_stats_changed) {
        // The new value is passed as false directly, because usage_stats is off by default.
        app.services.usage_stats_changed(current.usage_stats, false);
    }
    relabel_tray_if_language_changed(app, current, reset);
    app.settings.settings = reset;
    log_line(app, "settings restored to the defaults");
    return reset;
}

}  // namespace tovimar::app
