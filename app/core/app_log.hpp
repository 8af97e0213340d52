// The application's log: one plain-text file for the user and for problem reports.
//
// Every line is "YYYY-MM-DD hh:mm:ssZ message" in UTC, ended by a single LF, appended to
// "tovimar-desktop.log" in the log folder; above 1,000,000 bytes the file is renamed to
// "tovimar-desktop.old.log" (replacing an older one) before the next line is written, so at most
// two files exist. A line is on disk when `line` returns: nothing is buffered.
//
// Outside text reaches the log (a receiver's reason word, a receiver's id, names): control
// characters are written as escapes (\n, \r, \t, \u{1b}) so that no message can forge a line of
// its own in a log that later goes out with a report. One lock covers the size check, the rotation
// and the single write of each line, so two threads never both rotate or interleave their lines.
// Logging never fails its caller: a folder or file that cannot be written drops the line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/app_folders.hpp"

namespace tovimar::app {

inline constexpr const char* kLogFileName = "tovimar-desktop.log";
inline constexpr const char* kOldLogFileName = "tovimar-desktop.old.log";
// A log longer than this is rotated at the next line.
inline constexpr std::uintmax_t kLogRotateBytes = 1'000'000;

// Seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DD hh:mm:ssZ" (20 characters).
std::string format_utc_time(std::uint64_t seconds);

// The system clock in whole seconds since 1970; 0 for a clock set before 1970.
std::uint64_t unix_seconds_now();

// The message with every control character (below U+0020, and U+007F) written as an escape.
std::string escape_log_text(std::string_view message);

class AppLog {
  public:
    using Clock = std::function<std::uint64_t()>;

    explicit AppLog(FolderResult folder, Clock clock = unix_seconds_now,
                    std::uintmax_t rotate_bytes = kLogRotateBytes);

    // Appends one line; never fails.
    void line(std::string_view message);

    // The log folder, or the text of why there is none.
    const FolderResult& folder() const { return folder_; }

  private:
    FolderResult folder_;
    Clock clock_;
    std::uintmax_t rotate_bytes_;
    std::mutex mutex_;
};

}  // namespace tovimar::app
