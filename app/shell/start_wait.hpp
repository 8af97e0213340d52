// What a start of the program shows while it waits before it can start (an update being
// installed, the program that runs still closing or too busy to answer) and when it gives up: the
// texts, in the language of the settings, apart from the window that shows them
// (start_wait_window.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/shell_port.hpp"

namespace tovimar::app::shell {

// What a start waits for.
enum class StartWait {
    update,   // an update being installed
    closing,  // the program that runs is still closing
    busy,     // the program that runs is too busy to answer yet
};

// A wait that ends before this is over shows nothing.
inline constexpr std::chrono::milliseconds kStartWaitShowAfter{500};

struct StartWaitText {
    std::string title;    // the window's title
    std::string message;  // what it waits for
    std::string detail;   // what comes next
};
StartWaitText start_wait_text(StartWait wait, TrayLanguage language);

// The dialog of a start that gave up: the reason, as the start's error says it, in the language
// (a reason that is not one of the start's own is shown as it is).
struct StartFailureText {
    std::string title;
    std::string message;
    std::string reason;
    std::string button;
};
StartFailureText start_failure_text(std::string_view reason, TrayLanguage language);

// The language of the start's windows: the settings' language in `app_data` ("zh", "en", or the
// desktop's for anything else, as the tray's).
TrayLanguage start_language(const std::filesystem::path& app_data);

}  // namespace tovimar::app::shell
