// What the updater helper does with the installation once the old program has ended.
//
// The checked archive is unpacked beside the per-user installation ("tovimar-desktop.new") under
// the rules of archive_unpack.hpp; the installation is then renamed to "tovimar-desktop.old" and
// the new folder put in its place. The old folder stays until the new program has shown that it
// runs (start_sign.hpp): then it is removed; otherwise the new folder goes and the old one comes
// back. A ".old" that an interrupted update left behind is removed by a later good start made while
// no update is being installed.
//
// The archive holds one folder, "tovimar-desktop", with bin/tovimar-desktop in it (what
// `cmake --build --target package` makes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/services/archive_unpack.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

// "tovimar-desktop.old" beside the installation.
std::filesystem::path old_installation(const std::filesystem::path& installation);

// Unpacks and swaps, keeping the old folder; the new program's path, or why the old installation
// stays as it was.
Result<std::filesystem::path, std::string> swap_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation,
    const UnpackLimits& limits = {});

// Puts the old folder back in place of the new one; the error when it cannot.
Result<void, std::string> roll_back_installation(const std::filesystem::path& installation);

// The new installation runs: the old folder and what is left of the unpacking go.
void keep_new_installation(const std::filesystem::path& installation);

// A good start of the program at `program`: when it lies in a per-user installation, a ".old"
// left beside that installation by an interrupted update is removed.
void remove_leftover_old_installation(const std::filesystem::path& program,
                                      const std::filesystem::path& installation);

// The installed program to start in place of this one when an update moved this process's program
// file away: `running` is that file as the system names it ("/proc/self/exe", with " (deleted)"
// once removed) and lies in the ".old" or ".new" folder beside the installation, or was removed
// from the installation. Nothing otherwise.
std::optional<std::filesystem::path> program_moved_by_update(
    std::string running, const std::filesystem::path& installation);

// Copies our own desktop entry and icons, by name and as regular files, from the installation into
// the user's data folder (failures ignored), so that menus find the program. Nothing else there is
// touched, and a link inside the installation is never followed.
void install_desktop_entry(const std::filesystem::path& installation,
                           const std::filesystem::path& data_home);

}  // namespace tovimar::app::services
