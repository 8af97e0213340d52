// The page's three settings commands. Every change is checked key by key (in the byte order of
// the keys, the first failure wins), saved before it takes effect in memory, and followed by its
// side effects: the statistics switch (services) and, for a new language, the tray's labels.
#pragma once

#include <string>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"

namespace tovimar::app {

// A copy of the current settings. Never fails.
Settings get_settings(AppContext& app);

// Applies a patch object; the new settings, or the first failing key's text.
Result<Settings, std::string> set_settings(AppContext& app, const Json& patch);

// Puts ten settings back to their defaults, keeping the chosen receiver and source, the skipped
// version, and the page's own two marks (welcome_done, migrated).
Result<Settings, std::string> reset_settings(AppContext& app);

// Checks one patch value; the changed record, or the key's failure text. "quality" sets the
// bitrate and the frame rate. Keys that are no setting are ignored.
Result<void, std::string> apply_setting(Settings& settings, const std::string& key,
                                        const Json& value);

}  // namespace tovimar::app
