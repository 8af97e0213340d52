// Taking private data out of what leaves the computer (problem reports, the diagnostics view's
// log): the user's home folder, network addresses (IPv4 and IPv6) and receiver names as the log
// shows them (receiver: "Name"). Also the log reading those two share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar::app::services {

// USERPROFILE when set and valid UTF-8, else HOME on the same terms, else the empty text.
std::string home_dir();

// Every occurrence of the needle, compared without regard to case, replaced by "~". When
// lower-casing changes the byte length of a character of the text, the comparison is exact.
std::string replace_ci(std::string_view text, std::string_view needle);

// A run of digits and full stops: "<ip>" (and the run's trailing full stops) when it is a dotted
// IPv4 address, else the run unchanged.
std::string mask_ipv4(std::string_view run);

// Home folder → "~" (as written, without separators at its end, and as the file system resolves
// it when a symbolic link leads there; each in both separator forms), IPv6 and IPv4 addresses
// → "<ip>", receiver names → "<name>".
std::string redact_private(std::string_view text, std::string_view home);

// The newest lines that fit the byte budget (each line counts one byte more), oldest first,
// joined with line feeds.
std::string log_tail(const std::vector<std::string>& lines, std::size_t budget);

// The lines of tovimar-desktop.old.log and then tovimar-desktop.log in the log folder; a file that
// is missing or unreadable gives none.
std::vector<std::string> read_log_lines(const std::filesystem::path& log_folder);

// The lines of a text: split at line feeds, a carriage return before one dropped, a last line
// without a line feed kept, an empty end not counted.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace tovimar::app::services
