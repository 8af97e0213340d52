// What the updater helper does once the old program has ended: unpack the checked archive beside
// the per-user installation, swap the two folders by rename, and say which program to start. The
// old installation comes back when anything fails, so the user is never left without a program.
//
// The archive holds one folder, "tovimar-desktop", with bin/tovimar-desktop in it (what
// `cmake --build --target package` makes).
#pragma once

#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace tovimar::app::services {

// Unpacks and swaps; the new program's path, or why the old installation stays.
Result<std::filesystem::path, std::string> swap_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation);

// Copies the installation's desktop entry and icon into the user's data folder (failures ignored),
// so that menus find the program.
void install_desktop_entry(const std::filesystem::path& installation,
                           const std::filesystem::path& data_home);

}  // namespace tovimar::app::services
