// The Exec line of a desktop entry that starts this program by its whole path.
//
// A menu or a session reads an entry's Exec line without the user's login shell: a bare program
// name works only when its folder is on the PATH of whatever reads the entry. So every entry we
// write (the start-at-login entry, the per-user menu entry) names the program by its whole path,
// quoted by the desktop entry rules: the path as one argument in double quotes, a backslash before
// each ", `, $ and backslash in it, then "%" written "%%" (no field codes of ours) and the value
// escapes for backslashes and line breaks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovimar::app {

// The value after "Exec=" for the program followed by `arguments` (plain words such as
// "--minimized", written as they are; none when empty).
std::string desktop_exec_value(const std::filesystem::path& program,
                               std::string_view arguments = {});

}  // namespace tovimar::app
