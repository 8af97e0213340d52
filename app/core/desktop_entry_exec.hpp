// The Exec line of a desktop entry that starts this program by its whole path.
//
// A menu or a session reads an entry's Exec line without the user's login shell: a bare program
// name works only when its folder is on the PATH of whatever reads the entry. So every entry we
// write (the start-at-login entry, the per-user menu entry) names the program by its whole path,
// quoted by the desktop entry rules: the path as one argument in double quotes, a backslash before
// each ", `, $ and backslash in it, then "%" written "%%" (no field codes of ours) and the value
// escapes for backslashes and line breaks.
//
// A path that holds "%" (a home such as /home/ann%50) is the one exception. GLib, which GNOME's
// menu, the file manager and the session use to load an entry, checks that the first word of the
// Exec line is a program before it expands "%%": it looks for ".../ann%%50/..." and refuses the
// whole entry. So such a path is never the first word: the entry runs /bin/sh, which runs the path
// given as its next argument (where "%%" is expanded as usual) with the arguments after it. The
// shell reads only its own fixed script, never the path.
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
