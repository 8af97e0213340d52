/*
 * Byte-level helpers for text and UTC timestamps. utf8_lossy walks the input once, copying ASCII
 * and complete well-formed sequences, and emits one U+FFFD for each rejected byte or broken
 * prefix. The trim and first-line helpers move string_view indexes and copy only the kept range.
 * utc_time_now passes unix_seconds_now to utc_time_text, which splits the seconds into a day count
 * for utc_date_text and a time of day.
 */
#include "app/services/text.hpp"

#include <chrono>
#include <cstdio>

namespace tovimar::app::services {

namespace {

// U+FFFD in UTF-8. Each one adds three bytes, so the output can outgrow the reserved input size.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Matches 10xxxxxx, the only form a third or fourth byte may take.
bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of the sequence and the allowed range of its second byte, as UTF-8 rules
        // (no overlong forms, no surrogates, nothing past U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        }
        // Stray continuation bytes 0x80..0xBF, the overlong-only leads 0xC0 and 0xC1, and
        // 0xF5..0xFF start nothing, so each is replaced on its own.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // A maximal valid prefix of a broken sequence becomes one replacement character.
        std::size_t taken = 1;
        bool broken = false;
        while (taken < length) {
            if (i + taken >= n) {
                broken = true;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            // Only the second byte has the narrowed range. E0 80 fails here with taken 1, giving
            // one replacement for E0; the 80 is then replaced separately as a stray byte.
            const bool fits = taken == 1 ? (next >= low && next <= high) : continuation(next);
            if (!fits) {
                broken = true;
                break;
            }
            ++taken;
        }
        if (broken) {
            out += kReplacement;
            // Skipping just the valid prefix lets the byte that broke it be read again as a
            // possible start, so E2 82 41 gives one replacement followed by A.
            i += taken;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string trim_white(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_white(text[begin])) {
        ++begin;
    }
    while (end > begin && is_white(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trim_white_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_white(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(0, end));
}

std::string first_line(std::string_view text) {
    // With no line feed, find gives npos and the whole text is kept, carriage return included. The
    // carriage return is dropped only when a line feed follows it.
    std::string_view line = text.substr(0, text.find('\n'));
    if (text.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return std::string(line);
}

unsigned long long unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives a negative count, which is clamped to 0 so the unsigned result
    // cannot wrap.
    return seconds < 0 ? 0 : static_cast<unsigned long long>(seconds);
}

std::string utc_date_text(unsigned long long days) {
    // Civil date from days since 1970 (proleptic Gregorian calendar).
    const unsigned long long z = days + 719468;
    // 146097 is the number of days in 400 Gregorian years, so the count splits into whole eras and
    // a day within the era.
    const unsigned long long era = z / 146097;
    const unsigned long long doe = z - era * 146097;
    const unsigned long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned long long year = yoe + era * 400;
    const unsigned long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned long long mp = (5 * doy + 2) / 153;
    const unsigned long long day = doy - (153 * mp + 2) / 5 + 1;
    // Years here start in March: mp 0..9 are March to December, and 10 and 11 are January and
    // February of the next calendar year, hence the increment below. Day 0 gives z 719468, era 4,
    // doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 1969 raised to 1970.
    const unsigned long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) {
        ++year;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu", year, month, day);
    return text;
}

std::string utc_time_text(unsigned long long seconds) {
    // Seconds 90061 give in_day 3661, so the time is 01:01:01; 90061 / 86400 is day 1, which makes
    // the whole text 1970-01-02 01:01:01Z.
    const unsigned long long in_day = seconds % 86400;
    char time[32];
    std::snprintf(time, sizeof time, " %02llu:%02llu:%02lluZ", in_day / 3600, in_day % 3600 / 60,
                  in_day % 60);
    return utc_date_text(seconds / 86400) + time;
}

std::string utc_time_now() {
    return utc_time_text(unix_seconds_now());
}

}  // namespace tovimar::app::services
