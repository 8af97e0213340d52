/*
 * Keeps usage counts and pending deletion ids in two small JSON files in one folder. Each change
 * is a load, modify and save done under lock_usage, which takes a process-wide mutex and then a
 * lock file, so threads and other processes are held apart in the same way. load_object reads a
 * missing, malformed, non-object or too deeply nested file as an empty object, so callers only
 * ever see an object. Counting does nothing until ensure_usage_id has stored an id, and switching
 * statistics off removes the usage file and queues its id until usage_deletion_done clears it.
 */
#include "app/services/usage_store.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/services/text.hpp"
#include "core/common/replace_file.hpp"

namespace tovimar::app::services {

namespace {

constexpr const char* kUsageFile = "usage.json";
constexpr const char* kDeletionFile = "usage-deletion.json";
constexpr const char* kLockFile = "usage.lock";

// Our files nest three levels deep (the usage file: days, a day, its counts). A file nested much
// deeper is not ours: it is read as an empty one, before anything recursive (a copy, a write) could
// run out of stack on it.
constexpr int kMaxFileNesting = 16;

// A file that cannot be opened gives an empty object, and so does text that is not JSON: with
// exceptions off the parser returns a discarded value, which is not an object.
nlohmann::json load_object(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return nlohmann::json::object();
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool too_deep = false;
    const nlohmann::json::parser_callback_t keep_shallow =
        [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // Once an object or array opens at depth kMaxFileNesting or deeper, the flag stays set
            // and every later event is refused, so the whole file is dropped rather than kept in
            // part.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxFileNesting) {
                too_deep = true;
            }
            return !too_deep;
        };
    nlohmann::json value = nlohmann::json::parse(text, keep_shallow, false);
    if (too_deep || !value.is_object()) {
        return nlohmann::json::object();
    }
    return value;
}

void save_object(const std::filesystem::path& folder, const char* name,
                 const nlohmann::json& value) {
    // Returning before create_directories means nothing is made relative to the current folder.
    if (folder.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Indent -1 gives compact output; invalid UTF-8 inside a string is replaced rather than thrown
    // on, so a save cannot throw because of odd word text.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Counts are saved on the way to a cast's start: no flush to wait for there.
    replace_file(folder / name, text, kPrivateFileMode, {}, FileSync::Unflushed);
}

// Threads of this process wait here first, so the file lock is never asked for twice at once by
// one process (and still holds them apart where the lock file cannot be made).
std::mutex& usage_mutex() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// The mutex is taken in the initializer list, before the file lock is asked for, so within one
// process only one thread at a time asks for the file lock. Members are destroyed in reverse
// order, so the file lock is released before the mutex. If acquire fails, only the mutex guards
// the section.
UsageLock::UsageLock(const std::filesystem::path& folder) : in_process_(usage_mutex()) {
    if (folder.empty()) {
        return;
    }
    auto taken = FileLock::acquire(folder / kLockFile);
    if (taken) {
        across_processes_.emplace(std::move(taken).value());
    }
}

UsageLock lock_usage(const std::filesystem::path& folder) {
    return UsageLock(folder);
}

nlohmann::json load_usage(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return nlohmann::json::object();
    }
    return load_object(folder / kUsageFile);
}

void save_usage(const std::filesystem::path& folder, const nlohmann::json& usage) {
    save_object(folder, kUsageFile, usage);
}

std::string new_usage_id() {
    unsigned char bytes[16] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The system's random source failed: no id is better than a guessable one.
        return {};
    }
    // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the
    // version-4 layout.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    static constexpr char kDigits[] = "0123456789abcdef";
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 hex digits, with the
    // high nibble of each byte first.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += kDigits[bytes[i] >> 4];
        id += kDigits[bytes[i] & 15];
    }
    return id;
}

std::optional<std::string> usage_id_of(const nlohmann::json& usage) {
    const auto id = usage.find("id");
    if (id != usage.end() && id->is_string() && !id->get<std::string>().empty()) {
        return id->get<std::string>();
    }
    return std::nullopt;
}

// The folder is made first because the lock file lives in it. A stored non-empty id returns
// without writing. Otherwise the new id replaces the old one and "days" is reset, so counts under
// an empty id are dropped while other members stay. A failed random draw leaves the file as it
// was, so counting stays off.
void ensure_usage_id(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);  // for the lock file
    const auto lock = lock_usage(folder);
    nlohmann::json usage = load_usage(folder);
    if (usage_id_of(usage)) {
        return;
    }
    const std::string id = new_usage_id();
    if (id.empty()) {
        return;
    }
    usage["id"] = id;
    usage["days"] = nlohmann::json::object();
    save_usage(folder, usage);
}

// Integer division truncates: 86399 seconds is day 0 and 86400 is day 1.
unsigned long long today_days() {
    return unix_seconds_now() / 86400;
}

void count_usage_on(const std::filesystem::path& folder, std::string_view word,
                    unsigned long long day) {
    const std::string today = utc_date_text(day);
    const auto lock = lock_usage(folder);
    nlohmann::json usage = load_usage(folder);
    // Without an id nothing is saved, so counting never creates the file while statistics are off.
    if (!usage_id_of(usage)) {
        return;
    }
    // "days" is copied out, changed and moved back. A missing or non-object value starts over as
    // an empty object.
    nlohmann::json days = usage.contains("days") && usage["days"].is_object()
                              ? usage["days"]
                              : nlohmann::json::object();
    nlohmann::json& counts = days[today];
    if (!counts.is_object()) {
        // A day holding something else than counts (never written by the program) starts over.
        counts = nlohmann::json::object();
    }
    const std::string key(word);
    std::uint64_t count = 0;
    // Unsigned values are taken as they are and non-negative signed ones are converted. Anything
    // else (2.5, -3, a string) counts as 0, so the next count stores 1.
    if (counts.contains(key) && counts[key].is_number_unsigned()) {
        count = counts[key].get<std::uint64_t>();
    } else if (counts.contains(key) && counts[key].is_number_integer() &&
               counts[key].get<std::int64_t>() >= 0) {
        count = static_cast<std::uint64_t>(counts[key].get<std::int64_t>());
    }
    // A count at the top of its range (only a damaged or edited file has one) stays there.
    counts[key] = count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
    usage["days"] = std::move(days);
    save_usage(folder, usage);
}

void count_usage_in(const std::filesystem::path& folder, std::string_view word) {
    count_usage_on(folder, word, today_days());
}

// Switching from off to on only ensures the id. The removal path runs only when switching from on
// to off with a folder. The usage file is removed whether or not it held an id, and the id is
// appended to the queue even if it is already listed.
std::optional<std::string> usage_stats_switched(const std::filesystem::path& folder, bool old_value,
                                                bool new_value) {
    if (new_value && !old_value) {
        ensure_usage_id(folder);
        return std::nullopt;
    }
    if (new_value || !old_value || folder.empty()) {
        return std::nullopt;
    }
    const auto lock = lock_usage(folder);
    const auto id = usage_id_of(load_usage(folder));
    std::error_code ignored;
    std::filesystem::remove(folder / kUsageFile, ignored);
    if (id) {
        nlohmann::json pending = load_object(folder / kDeletionFile);
        if (!pending.contains("ids") || !pending["ids"].is_array()) {
            pending["ids"] = nlohmann::json::array();
        }
        pending["ids"].push_back(*id);
        save_object(folder, kDeletionFile, pending);
    }
    return id;
}

std::vector<std::string> pending_usage_deletions(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return {};
    }
    const auto lock = lock_usage(folder);
    const nlohmann::json pending = load_object(folder / kDeletionFile);
    std::vector<std::string> ids;
    if (pending.contains("ids") && pending["ids"].is_array()) {
        for (const auto& id : pending["ids"]) {
            if (id.is_string() && !id.get<std::string>().empty()) {
                ids.push_back(id.get<std::string>());
            }
        }
    }
    return ids;
}

// Every entry equal to the id is dropped, duplicates included, while other entries, even
// non-strings, are kept. An empty list removes the file instead of saving an empty array.
void usage_deletion_done(const std::filesystem::path& folder, const std::string& id) {
    if (folder.empty()) {
        return;
    }
    const auto lock = lock_usage(folder);
    nlohmann::json pending = load_object(folder / kDeletionFile);
    if (!pending.contains("ids") || !pending["ids"].is_array()) {
        return;
    }
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& entry : pending["ids"]) {
        if (!(entry.is_string() && entry.get<std::string>() == id)) {
            kept.push_back(entry);
        }
    }
    std::error_code ignored;
    if (kept.empty()) {
        std::filesystem::remove(folder / kDeletionFile, ignored);
        return;
    }
    pending["ids"] = kept;
    save_object(folder, kDeletionFile, pending);
}

// Any source other than "window" counts as a screen, and any frame rate other than 60 counts as
// 30. The bitrate bands are 12 and above, 6 to 11, and below 6 (negatives included).
std::vector<std::string> cast_start_words(const std::string& source_kind, int fps, int bitrate_mbps,
                                          bool send_audio) {
    return {
        source_kind == "window" ? "cast.window" : "cast.screen",
        fps == 60 ? "fps.60" : "fps.30",
        bitrate_mbps >= 12  ? "bitrate.12plus"
        : bitrate_mbps >= 6 ? "bitrate.6to11"
                            : "bitrate.under6",
        send_audio ? "sound.on" : "sound.off",
    };
}

std::vector<std::string> cast_failure_words(const std::string& kind) {
    // Only an exact match with one of the five kinds gets its own word; any other kind, including
    // an empty one, gives "fail.other".
    for (const char* counted : {"network", "protocol", "no_picture", "capture", "encoder"}) {
        if (kind == counted) {
            return {std::string("fail.") + counted};
        }
    }
    return {"fail.other"};
}

std::vector<std::string> cast_end_words(double duration_s, const std::string& encoder) {
    std::vector<std::string> words;
    const double minutes = duration_s / 60;
    // 59 s is 0.98 minutes, under 1; 60 s is exactly 1, the middle band. NaN fails both
    // comparisons and falls into the last branch.
    if (minutes < 1) {
        words.push_back("length.under1m");
    } else if (minutes < 10) {
        words.push_back("length.1to10m");
    } else {
        words.push_back("length.over10m");  // also a duration that is not a number
    }
    if (encoder == "nvenc" || encoder == "amf" || encoder == "x264") {
        words.push_back("encoder." + encoder);
    }
    return words;
}

}  // namespace tovimar::app::services
