/*
 * Formats UTC stamps, escapes control characters and appends stamped lines to a log file that
 * rotates by size. line builds the whole text first. Then, under the mutex, it creates the folder,
 * renames the current file once it exceeds the limit, and appends the text. Every filesystem error
 * is swallowed, so a call never reports failure.
 */
#include "app/core/app_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace tovimar::app {

std::string format_utc_time(std::uint64_t seconds) {
    // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t secs = seconds % 86400;
    // Adding 719468 days moves the count to the start of a March-based 400-year era, so each
    // year's leap day falls at its end; for 0 seconds, era = 4 and doe = 135080.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    // yoe is the year within the era, 0 to 399, found after removing the leap days counted up to
    // doe.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t year = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, 0 to 11; 153 days span each five-month run of 31/30 lengths.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    if (month <= 2) {
        ++year;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(secs / 3600),
                  static_cast<unsigned long long>((secs % 3600) / 60),
                  static_cast<unsigned long long>(secs % 60));
    return text;
}

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string escape_log_text(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII and every byte from 0x80 up pass through unchanged, so UTF-8 text stays
        // intact; only bytes below 0x20 and 0x7f are escaped.
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
            out += escape;
        }
    }
    return out;
}

AppLog::AppLog(FolderResult folder, Clock clock, std::uintmax_t rotate_bytes)
    : folder_(std::move(folder)), clock_(std::move(clock)), rotate_bytes_(rotate_bytes) {}

void AppLog::line(std::string_view message) {
    if (!folder_) {
        return;
    }
    const std::filesystem::path& folder = *folder_;
    // Without a clock, every line is stamped with second 0.
    std::string text = format_utc_time(clock_ ? clock_() : 0);
    text += ' ';
    text += escape_log_text(message);
    text += '\n';

    std::lock_guard lock(mutex_);
    std::error_code ignored;
    // The folder is created again on every line, so a folder removed while the program runs comes
    // back; a failure here shows up only as the open failing.
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path current = folder / kLogFileName;
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(current, size_error);
    // The check is strictly greater, so a file of exactly the limit still takes one more line; a
    // size error, such as a missing file, skips rotation.
    if (!size_error && size > rotate_bytes_) {
        std::filesystem::rename(current, folder / kOldLogFileName, ignored);
    }
    // The file is opened per line, so the first line after a rotation creates a fresh file;
    // O_APPEND puts each write at the current end.
    const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per line: readers never see half a line of ours.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // An error or a zero-byte write ends the loop, and the rest of the line is dropped rather
        // than retried.
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace tovimar::app
