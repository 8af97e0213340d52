// Opening a web page or a folder with the user's default handler.
//
// The target goes to xdg-open as one argument (never through a shell, so no character of it can
// change what runs); the program is not waited for, and its process is reaped in the background so
// that no zombie is left behind. It inherits none of our files or sockets. Nothing tells whether
// the target could be opened.
#pragma once

#include <string>

#include "core/common/result.hpp"

namespace tovimar::app {

// Starts the default handler for a web address or a folder; the system's text when xdg-open
// cannot be started. A target that would read as an option ("-...") is refused.
Result<void, std::string> shell_open(const std::string& target);

}  // namespace tovimar::app
