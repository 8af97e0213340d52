// The small commands of the desktop: start with the desktop session (autostart), the lists of
// screens and windows to cast (sources), forgetting a shared screen (forget_share), and the list
// of video encoders that work on this computer (encoders).
//
// Starting with the session is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.nurvik.tovimar.desktop.desktop, whose Exec line starts this
// program (its own path, quoted by the desktop entry rules) with "--minimized". On means the entry
// exists; turning it off removes it (already gone counts as success).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"

namespace tovimar::app {

inline constexpr const char* kAutostartEntryName = "com.nurvik.tovimar.desktop.desktop";
inline constexpr const char* kScreencastTokenName = "screencast-token";

// Where the autostart entry lives for these folders (beside the application data folder's parent).
FolderResult autostart_entry_path(const AppFolders& folders);

// The entry's text for the program at `program`.
std::string autostart_entry_text(const std::filesystem::path& program);

// The running program's path.
Result<std::filesystem::path, std::string> own_program_path();

Result<void, std::string> set_autostart(const AppFolders& folders, bool on,
                                        const std::filesystem::path& program);
bool autostart_enabled(const AppFolders& folders);

// {"monitors": [...], "windows": [...], "system_picker": ...}, or the capture error's text;
// system_picker is true (and both lists empty) where the system itself asks what to share.
CommandAnswer list_sources();

CommandAnswer forget_share(AppContext& app);

// The usable encoder names ("amf", "nvenc", "x264", in this order), probed once per process.
std::vector<std::string> usable_encoders(AppContext& app);

}  // namespace tovimar::app
