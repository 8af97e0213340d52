// Small text helpers shared by the services: UTF-8 with replacement, trimming, first lines.
#pragma once

#include <string>
#include <string_view>

namespace tovimar::app::services {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without leading and trailing white space (blank, tab, line feed, carriage return, form feed,
// vertical tab).
std::string trim_white(std::string_view text);

// Without trailing white space.
std::string trim_white_end(std::string_view text);

// The text up to its first line feed, without a carriage return right before it.
std::string first_line(std::string_view text);

// The current UTC time as "YYYY-MM-DD hh:mm:ssZ"; a clock before 1970 gives 1970-01-01 00:00:00Z.
std::string utc_time_now();
// Seconds since 1970 as "YYYY-MM-DD hh:mm:ssZ".
std::string utc_time_text(unsigned long long seconds);
// Days since 1970 as "YYYY-MM-DD".
std::string utc_date_text(unsigned long long days);
// Whole seconds since 1970 from the system clock (0 before 1970).
unsigned long long unix_seconds_now();

}  // namespace tovimar::app::services
