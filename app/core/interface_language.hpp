// The language of the user's desktop, for the texts the application shows outside its page (the
// tray) when the settings leave the choice to the system ("auto").
#pragma once

#include <string_view>

#include "app/core/shell_port.hpp"

namespace tovimar::app {

// True when the first non-empty of LC_ALL, LC_MESSAGES and LANG starts with "zh".
bool desktop_language_is_chinese();

// The tray's language for the settings' word: "zh" Chinese, "en" English, anything else the
// desktop's language.
TrayLanguage tray_language(std::string_view setting);

}  // namespace tovimar::app
