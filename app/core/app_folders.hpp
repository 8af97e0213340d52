// Where the application keeps its files on this computer.
//
// - application data folder: $XDG_CONFIG_HOME/com.nurvik.tovimar.desktop (default
//   ~/.config/com.nurvik.tovimar.desktop): settings, identity, paired receivers, usage, crash
//   evidence. The command-line caster uses the same folder, so both share the paired receivers.
// - local folder: $XDG_DATA_HOME/com.nurvik.tovimar.desktop (default ~/.local/share/...): work
//   folders of the services;
// - log folder: the local folder's "logs".
// An XDG value that is not an absolute path is ignored, as the base directory rules say. Without a
// home folder the folders cannot be found, and each answer carries the text that says so.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/common/result.hpp"

namespace tovimar::app {

using FolderResult = Result<std::filesystem::path, std::string>;

// The text of a folder that cannot be found.
inline constexpr const char* kNoHomeFolderText =
    "the application's folders cannot be found: no home folder is set";

struct AppFolders {
    FolderResult app_data = unexpected(std::string(kNoHomeFolderText));
    FolderResult local = unexpected(std::string(kNoHomeFolderText));
    FolderResult logs = unexpected(std::string(kNoHomeFolderText));
};

// Reads a variable of the environment; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The folders from the process's environment (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME).
AppFolders resolve_app_folders();
// The same from another environment (tests).
AppFolders resolve_app_folders(const EnvironmentLookup& lookup);
// All three under one root: root/config/<id>, root/data/<id>, root/data/<id>/logs (tests).
AppFolders app_folders_under(const std::filesystem::path& root);

// The application data folder alone, or an empty relative path when it cannot be found (the
// files then land in the current folder).
std::filesystem::path app_data_folder_or_current();

}  // namespace tovimar::app
