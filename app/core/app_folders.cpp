/*
 * Resolves the application's three folders from an environment by the XDG base directory rules,
 * each ending in the fixed application identifier. base_folder uses an absolute XDG variable when
 * there is one and otherwise falls back to home plus a default. A field it cannot resolve keeps
 * the no-home-folder error that AppFolders starts with.
 */
#include "app/core/app_folders.hpp"

#include <cstdlib>

namespace tovimar::app {

namespace {

constexpr const char* kAppIdentifier = "com.nurvik.tovimar.desktop";

// An XDG base folder: the variable when it holds an absolute path, else home/fallback.
FolderResult base_folder(const EnvironmentLookup& lookup, const char* variable,
                         const std::filesystem::path& fallback) {
    if (const char* value = lookup(variable); value != nullptr && *value != '\0') {
        std::filesystem::path path(value);
        if (path.is_absolute()) {
            return path;
        }
    }
    const char* home = lookup("HOME");
    // A relative HOME is rejected too, so the fallback never yields a relative folder.
    if (home == nullptr || *home == '\0' || !std::filesystem::path(home).is_absolute()) {
        return unexpected(std::string(kNoHomeFolderText));
    }
    return std::filesystem::path(home) / fallback;
}

}  // namespace

AppFolders resolve_app_folders(const EnvironmentLookup& lookup) {
    AppFolders folders;
    // Config and data bases resolve independently: with only an absolute XDG_CONFIG_HOME set,
    // app_data resolves while the local and log folders keep their error.
    if (FolderResult config = base_folder(lookup, "XDG_CONFIG_HOME", ".config")) {
        folders.app_data = *config / kAppIdentifier;
    }
    if (FolderResult data = base_folder(lookup, "XDG_DATA_HOME", ".local/share")) {
        folders.local = *data / kAppIdentifier;
        folders.logs = *data / kAppIdentifier / "logs";
    }
    return folders;
}

AppFolders resolve_app_folders() {
    return resolve_app_folders([](const char* name) { return std::getenv(name); });
}

AppFolders app_folders_under(const std::filesystem::path& root) {
    AppFolders folders;
    folders.app_data = root / "config" / kAppIdentifier;
    folders.local = root / "data" / kAppIdentifier;
    folders.logs = root / "data" / kAppIdentifier / "logs";
    return folders;
}

std::filesystem::path app_data_folder_or_current() {
    FolderResult folder = resolve_app_folders().app_data;
    // An empty path joined with a file name gives just that name, so files open relative to the
    // current folder.
    return folder ? *folder : std::filesystem::path();
}

}  // namespace tovimar::app
