// Reading what Linux tells about a process in /proc, in one place: the sound capture walks parent
// ids to find a window's child processes, and the latency benchmark reads a sender's CPU time and
// peak memory.
//
// /proc/<pid>/stat is one line of blank-separated fields (proc(5) numbers them from 1), except
// that the command name (field 2) is in parentheses and may itself hold blanks and ')'; fields
// are therefore counted from the name's last ')'. A file that is gone or unreadable, or a line cut
// short, gives nothing.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

// Field `number` (3 or more: the state is 3, the parent id 4, utime 14, stime 15) of a stat line.
inline std::optional<std::string_view> proc_stat_field(std::string_view stat_line, int number) {
    const std::size_t name_end = stat_line.rfind(')');
    if (number < 3 || name_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat_line.substr(name_end + 1);
    for (int field = 3;; ++field) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == number) {
            return rest.substr(0, end);
        }
        rest = rest.substr(end);
    }
}

// A whole unsigned decimal number, nothing else.
template <class Number>
std::optional<Number> parse_whole_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || text.empty() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The text of /proc/<pid>/<name> (`proc_root` lets tests use a tree of their own).
inline std::optional<std::string> read_proc_file(pid_t pid, const char* name,
                                                 const std::string& proc_root = "/proc") {
    std::ifstream file(proc_root + "/" + std::to_string(pid) + "/" + name);
    if (!file) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The kilobytes of a "Name:   1234 kB" line of /proc/<pid>/status (VmHWM, VmRSS, ...).
inline std::optional<std::uint64_t> proc_status_kilobytes(std::string_view status_text,
                                                          std::string_view name) {
    for (std::size_t line_start = 0; line_start < status_text.size();) {
        const std::size_t line_end =
            std::min(status_text.find('\n', line_start), status_text.size());
        std::string_view line = status_text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
            continue;
        }
        line.remove_prefix(name.size() + 1);
        const std::size_t digits = line.find_first_not_of(" \t");
        if (digits == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(digits);
        return parse_whole_number<std::uint64_t>(line.substr(0, line.find(' ')));
    }
    return std::nullopt;
}

}  // namespace tovimar
