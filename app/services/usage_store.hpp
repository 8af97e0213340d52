// Opt-in usage statistics on this computer: "usage.json" in the application data folder holds a
// random usage id and, per UTC day, how often each event word happened. Nothing is counted unless
// the file holds an id, which exists only while the user has statistics turned on.
//
// One lock (lock_usage) guards every read-modify-write of the file; nothing else (no request, no
// log line) happens while it is held. It holds across processes too: a user's second program in
// the moment before it finds the first, or the updater's new program starting while the old one
// ends, may count at the same time. Every save writes a temporary file of its own. The settings
// lock may be held when it is taken, never the other way round.
//
// An empty folder is no folder (the application's own could not be found): nothing is read and
// nothing is written, no lock file either, so nothing lands in the current folder.
//
// Turning statistics off deletes the file at once. The id is then kept in "usage-deletion.json"
// until the maker's service has accepted the deletion of what it holds under it, so that a
// deletion that fails (no network at that moment) is asked for again by the next upload pass.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/file_lock.hpp"

namespace tovimar::app::services {

// Held while it lives: this process's own lock and then "usage.lock" in the folder (no folder, or
// one where that file cannot be made, leaves only the process's lock, which is all the file there
// needs: without the folder there is no usage file either).
class UsageLock {
  public:
    explicit UsageLock(const std::filesystem::path& folder);

  private:
    std::unique_lock<std::mutex> in_process_;
    std::optional<FileLock> across_processes_;
};

// Takes the lock for the usage file in the folder.
[[nodiscard]] UsageLock lock_usage(const std::filesystem::path& folder);

// The file's object; missing, unreadable, not JSON or not an object: an empty object.
nlohmann::json load_usage(const std::filesystem::path& folder);
// Writes compact JSON through a temporary file of this save's own and a rename; failures are
// ignored.
void save_usage(const std::filesystem::path& folder, const nlohmann::json& usage);

// A random version-4 UUID in lower-case hexadecimal.
std::string new_usage_id();

// The non-empty "id" of a usage object, or nothing.
std::optional<std::string> usage_id_of(const nlohmann::json& usage);

// Makes sure the file holds an id (a new one drops earlier days).
void ensure_usage_id(const std::filesystem::path& folder);

// Adds one to the word's count under the day (days since 1970), when statistics are active.
void count_usage_on(const std::filesystem::path& folder, std::string_view word,
                    unsigned long long day);
// The same for today (system clock, UTC).
void count_usage_in(const std::filesystem::path& folder, std::string_view word);

// Today as days since 1970 (0 before 1970).
unsigned long long today_days();

// The statistics switch changed (after the settings were saved). Turning it on creates the id;
// turning it off deletes the file and returns the id whose data the service should delete (it is
// also kept in the deletion file until that is done). Nothing happens when old equals new.
std::optional<std::string> usage_stats_switched(const std::filesystem::path& folder, bool old_value,
                                                bool new_value);

// The ids whose deletion the service has not accepted yet.
std::vector<std::string> pending_usage_deletions(const std::filesystem::path& folder);
// The service accepted the deletion of this id.
void usage_deletion_done(const std::filesystem::path& folder, const std::string& id);

// The event words of a cast's start, in order (source, frame rate, bitrate, sound).
std::vector<std::string> cast_start_words(const std::string& source_kind, int fps, int bitrate_mbps,
                                          bool send_audio);
// The event words of a failed cast (one "fail." word).
std::vector<std::string> cast_failure_words(const std::string& kind);
// The event words of a cast that ended without failure: its length and, for the three encoders
// counted, its encoder.
std::vector<std::string> cast_end_words(double duration_s, const std::string& encoder);

}  // namespace tovimar::app::services
