/*
 * Maps Settings to and from JSON through one table of fields. Each field pairs a key with a reader
 * and a writer, built over a member pointer. The table's order sets the key order of the written
 * file and the meaning of each position in an array-form file. Reading runs parse_checked (JSON
 * plus a duplicate-key check), then read_record (type checks into a default record), then
 * migrate_quality and range repair, and it falls back to the defaults at any failure.
 * save_settings writes the text to a temporary file with POSIX calls, syncs it, renames it over
 * the real file and then syncs the folder.
 */
#include "app/core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace tovimar::app {

namespace {

using Json = nlohmann::ordered_json;

// One field of the record: its key and how it is read from and written to JSON.
struct Field {
    // Points at a string literal in fields(); it is both the JSON key written and the key looked
    // up when reading.
    const char* key;
    // false when the value has the wrong type for the field
    std::function<bool(const Json&, Settings&)> read;
    std::function<Json(const Settings&)> write;
};

// Accepts JSON integers of either signedness but no floats. For example, -1 fails the sign check,
// 4294967296 fails the bound, and 60.0 fails the first test because it is stored as a float.
Field whole_number(const char* key, std::uint32_t Settings::*member) {
    return {key,
            [member](const Json& value, Settings& s) {
                if (!value.is_number_unsigned() && !value.is_number_integer()) {
                    return false;
                }
                // Negative signed values are refused here, before the unsigned read below could
                // turn them into large positive numbers.
                if (value.is_number_integer() && value.get<std::int64_t>() < 0) {
                    return false;
                }
                const std::uint64_t number = value.get<std::uint64_t>();
                // 0xffffffff is the largest value a std::uint32_t holds, so the cast below never
                // narrows.
                if (number > 0xffffffffULL) {
                    return false;
                }
                s.*member = static_cast<std::uint32_t>(number);
                return true;
            },
            [member](const Settings& s) { return Json(s.*member); }};
}

// Only real JSON booleans pass: 0, 1 and "true" are refused, and that makes the whole record
// unreadable.
Field flag(const char* key, bool Settings::*member) {
    return {key,
            [member](const Json& value, Settings& s) {
                if (!value.is_boolean()) {
                    return false;
                }
                s.*member = value.get<bool>();
                return true;
            },
            [member](const Settings& s) { return Json(s.*member); }};
}

Field text(const char* key, std::string Settings::*member) {
    return {key,
            [member](const Json& value, Settings& s) {
                if (!value.is_string()) {
                    return false;
                }
                s.*member = value.get<std::string>();
                return true;
            },
            [member](const Settings& s) { return Json(s.*member); }};
}

// The order of this list is the file's key order and the meaning of each position in an array-form
// file, so inserting or moving an entry changes how existing array files are read. The static
// local is built once, on first use.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
        whole_number("bitrate_mbps", &Settings::bitrate_mbps),
        whole_number("fps", &Settings::fps),
        flag("send_audio", &Settings::send_audio),
        flag("minimize_on_cast", &Settings::minimize_on_cast),
        flag("error_reports", &Settings::error_reports),
        flag("check_updates", &Settings::check_updates),
        text("ignored_update", &Settings::ignored_update),
        flag("usage_stats", &Settings::usage_stats),
        text("encoder", &Settings::encoder),
        text("video_format", &Settings::video_format),
        text("language", &Settings::language),
        text("last_receiver", &Settings::last_receiver),
        text("source_kind", &Settings::source_kind),
        text("source_monitor", &Settings::source_monitor),
        text("source_window", &Settings::source_window),
        flag("welcome_done", &Settings::welcome_done),
        flag("migrated", &Settings::migrated),
    };
    return all;
}

// A linear scan over the seventeen entries; only parse_checked uses it, to tell settings keys from
// others.
bool is_field_key(const std::string& key) {
    for (const Field& field : fields()) {
        if (key == field.key) {
            return true;
        }
    }
    return false;
}

// Parses the text; nothing when it is not JSON or a settings key appears twice in the top-level
// object (the parser itself would silently keep the last one).
std::optional<Json> parse_checked(const std::string& text) {
    // depth counts the open containers, so only keys directly inside the top-level object (depth
    // 1) are checked. A key repeated in a nested object, as in {"x": {"fps": 1, "fps": 2}}, is not
    // a duplicate.
    int depth = 0;
    std::set<std::string> seen;
    bool duplicate = false;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                ++depth;
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                --depth;
                break;
            case Json::parse_event_t::key:
                if (depth == 1 && parsed.is_string()) {
                    const std::string key = parsed.get<std::string>();
                    // Unknown keys may repeat freely; only a repeated settings key, such as "fps"
                    // written twice, marks the text as damaged.
                    if (is_field_key(key) && !seen.insert(key).second) {
                        duplicate = true;
                    }
                }
                break;
            default:
                break;
        }
        // Returning true keeps every parsed value; the callback only watches.
        return true;
    };
    // With exceptions off, text that is not valid JSON gives a discarded value instead of
    // throwing.
    Json parsed = Json::parse(text, watch, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || duplicate) {
        return std::nullopt;
    }
    return parsed;
}

// The record the parsed value names, before repair; nothing when it cannot be read as one.
std::optional<Settings> read_record(const Json& parsed) {
    // Starts from the defaults, so keys absent from the object keep their default values.
    Settings settings;
    if (parsed.is_object()) {
        for (const Field& field : fields()) {
            auto found = parsed.find(field.key);
            // Unknown keys are skipped, but one known key of the wrong type discards the whole
            // record, not only that field.
            if (found != parsed.end() && !field.read(*found, settings)) {
                return std::nullopt;
            }
        }
        return settings;
    }
    // An array is read by position against fields(). For example, [12, 60, false] sets
    // bitrate_mbps 12, fps 60 and send_audio false, and leaves the rest at the defaults. More than
    // seventeen elements is refused.
    if (parsed.is_array()) {
        if (parsed.size() > fields().size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            if (!fields()[i].read(parsed[i], settings)) {
                return std::nullopt;
            }
        }
        return settings;
    }
    // A top-level value that is neither an object nor an array, such as a number or null, gives
    // the defaults.
    return std::nullopt;
}

// Runs only for objects that have neither numeric key, so a bitrate_mbps or fps that is present
// wins over "quality". Any word other than "saver" or "smooth", for example "balanced" or "fast",
// gives 8 Mbit/s at 30.
void migrate_quality(const Json& parsed, Settings& settings) {
    if (!parsed.is_object() || parsed.contains("bitrate_mbps") || parsed.contains("fps")) {
        return;
    }
    auto quality = parsed.find("quality");
    if (quality == parsed.end() || !quality->is_string()) {
        return;
    }
    const std::string word = quality->get<std::string>();
    if (word == "saver") {
        settings.bitrate_mbps = 4;
        settings.fps = 30;
    } else if (word == "smooth") {
        settings.bitrate_mbps = 10;
        settings.fps = 60;
    } else {
        settings.bitrate_mbps = 8;
        settings.fps = 30;
    }
}

std::string system_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

Json settings_to_json(const Settings& settings) {
    Json object = Json::object();
    for (const Field& field : fields()) {
        // Keys go into an ordered_json in table order, so the dump keeps the declaration order.
        object[field.key] = field.write(settings);
    }
    return object;
}

std::string settings_file_text(const Settings& settings) {
    // Indents by two spaces and keeps non-ASCII text as UTF-8; invalid UTF-8 in a text is replaced
    // instead of making dump throw.
    return settings_to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

Settings settings_from_text(const std::string& text) {
    std::optional<Json> parsed = parse_checked(text);
    if (!parsed) {
        return Settings{};
    }
    std::optional<Settings> settings = read_record(*parsed);
    if (!settings) {
        return Settings{};
    }
    migrate_quality(*parsed, *settings);
    // Repair runs after migration and checks each value on its own. For example, bitrate 25
    // becomes 8 while a valid fps of 60 stays, and fps 45 becomes 30.
    if (settings->bitrate_mbps < 2 || settings->bitrate_mbps > 20) {
        settings->bitrate_mbps = 8;
    }
    if (settings->fps != 30 && settings->fps != 60) {
        settings->fps = 30;
    }
    return *settings;
}

Settings load_settings(const std::filesystem::path& folder) {
    // A missing file fails to open and gives the defaults; binary mode reads the bytes unchanged.
    std::ifstream file(folder / kSettingsFileName, std::ios::binary);
    if (!file) {
        return Settings{};
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Only a hard read error on the stream gives the defaults here. An empty file goes on to
    // parsing, which fails and also gives the defaults.
    if (file.bad()) {
        return Settings{};
    }
    return settings_from_text(text.str());
}

Result<void, std::string> save_settings(const std::filesystem::path& folder,
                                        const Settings& settings) {
    std::error_code error;
    // An empty folder path writes into the current directory and creates nothing.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            return unexpected(error.message());
        }
    }
    const std::filesystem::path temp = folder / kSettingsTempFileName;
    const std::string text = settings_file_text(settings);
    // O_TRUNC clears any temp file left by an interrupted save. 0600 limits access to the owner,
    // and O_CLOEXEC keeps the descriptor out of spawned processes.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return unexpected(system_error_text(errno));
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from the offset; EINTR retries
    // without counting anything.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved first because close may overwrite it.
            const int write_error = errno;
            ::close(fd);
            return unexpected(system_error_text(write_error));
        }
        written += static_cast<std::size_t>(n);
    }
    // On disk before the rename: a power cut must not leave a renamed but empty file.
    if (::fsync(fd) != 0) {
        const int sync_error = errno;
        ::close(fd);
        return unexpected(system_error_text(sync_error));
    }
    // close can report a delayed write error, so its result is checked too.
    if (::close(fd) != 0) {
        return unexpected(system_error_text(errno));
    }
    // The temp file sits in the same folder, so the rename replaces the old file in one step. If
    // it fails, the temp file is left behind and the old file is untouched.
    std::filesystem::rename(temp, folder / kSettingsFileName, error);
    if (error) {
        return unexpected(error.message());
    }
    // The rename itself reaches the disk with the folder's entry.
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is ignored, since the new file is already in place.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace tovimar::app
