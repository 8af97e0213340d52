/*
 * Picks the tray's language from the setting, or, for any other word, from the locale variables.
 */
#include "app/core/interface_language.hpp"

#include <cstdlib>

namespace tovimar::app {

bool desktop_language_is_chinese() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            // The first set, non-empty variable decides alone, even when it is not Chinese.
            return std::string_view(value).starts_with("zh");
        }
    }
    return false;
}

TrayLanguage tray_language(std::string_view setting) {
    if (setting == "zh") {
        return TrayLanguage::Chinese;
    }
    if (setting == "en") {
        return TrayLanguage::English;
    }
    return desktop_language_is_chinese() ? TrayLanguage::Chinese : TrayLanguage::English;
}

}  // namespace tovimar::app
