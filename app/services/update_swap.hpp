// What the updater helper does with the installation once the old program has ended.
//
// The checked archive is unpacked beside the per-user installation ("tovimar-desktop.new") under
// the rules of archive_unpack.hpp, and flushed to the disk; the updater tries the unpacked program
// there (start_sign.hpp); the new folder and the installation then trade places in one step
// (renameat2 with RENAME_EXCHANGE), and the old folder is renamed to "tovimar-desktop.old". The
// parent folder is flushed after each move and removal, so that the old folder never goes before
// the disk holds the new one in its place.
// So "tovimar-desktop" is a whole installation, old or new, at every instant, however the updater
// ends. The old folder stays until the new program has shown that it runs (start_sign.hpp): then
// it is removed; otherwise the two trade places again and the failed version goes. Where the file
// system cannot exchange two folders, each exchange is two renames, and an updater ended between
// them leaves no installation: a later start puts the whole folder back
// (restore_interrupted_installation). A ".old" or ".new" that an interrupted update left behind is
// removed by a later update, or by a later good start made while no update is being installed.
//
// The archive holds one folder, "tovimar-desktop", with bin/tovimar-desktop in it (what
// `cmake --build --target package` makes).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/archive_unpack.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

// "tovimar-desktop.old" beside the installation.
std::filesystem::path old_installation(const std::filesystem::path& installation);

// "tovimar-desktop.new" beside the installation: the unpacking folder.
std::filesystem::path new_installation(const std::filesystem::path& installation);

// How the folders are moved. Tests use it to end the process between two moves, as a kill would,
// and to act as a file system that cannot exchange two folders.
struct FolderMoves {
    // Called after the first move of a swap or a roll-back.
    std::function<void()> after_first_move;
    bool exchange_refused = false;
};

// Unpacks the archive into the ".new" folder, flushed to the disk; the unpacked program's path
// (which can be tried before the swap), or why not (nothing is then left of the unpacking).
Result<std::filesystem::path, std::string> unpack_new_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation,
    const UnpackLimits& limits = {});

// Removes the ".new" folder (an unpacked version that is not to be put in place).
void remove_new_installation(const std::filesystem::path& installation);

// Puts the unpacked folder in place of the installation, keeping the old one as ".old"; the
// parent folder is flushed after the exchange and after the old folder's move. The installed
// program's path, or why the old installation stays as it was.
Result<std::filesystem::path, std::string> swap_in_new_installation(
    const std::filesystem::path& installation, const FolderMoves& moves = {});

// Both of the above.
Result<std::filesystem::path, std::string> swap_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation,
    const UnpackLimits& limits = {}, const FolderMoves& moves = {});

// Puts the old folder back in place of the new one; the error when it cannot.
Result<void, std::string> roll_back_installation(const std::filesystem::path& installation,
                                                 const FolderMoves& moves = {});

// The new installation runs: the old folder and what is left of the unpacking go (flushed).
void keep_new_installation(const std::filesystem::path& installation);

// A good start of the program at `program`: when it lies in a per-user installation, the ".old"
// and ".new" folders that an interrupted update left beside that installation are removed. The
// folders removed (for the log).
std::vector<std::filesystem::path> remove_update_leftovers(
    const std::filesystem::path& program, const std::filesystem::path& installation);

// A start made while no update is being installed: when the installation is missing (an update
// ended between two moves), the whole folder beside it, ".old" (the version that ran before) or
// else the new version unpacked in ".new", is renamed back into its place. The folder put back, or
// nothing when the installation is there or nothing whole is left.
std::optional<std::filesystem::path> restore_interrupted_installation(
    const std::filesystem::path& installation);

// The installed program to start in place of this one when an update moved this process's program
// file away: `running` is that file as the system names it ("/proc/self/exe", with " (deleted)"
// once removed) and lies in the ".old" or ".new" folder beside the installation, or was removed
// from the installation. Nothing otherwise.
std::optional<std::filesystem::path> program_moved_by_update(
    std::string running, const std::filesystem::path& installation);

// Copies our own desktop entry and icons, by name and as regular files, from the installation into
// the user's data folder, so that menus find the program: the entry's Exec line names the
// installation's program by its whole path (desktop_entry_exec.hpp), so it starts whatever the PATH
// of the session that reads menus. Nothing else there is touched, and a link inside the
// installation is never followed. An icon the installation lacks is left out; the error when the
// installation holds no entry or a file cannot be written (the others are still copied).
Result<void, std::string> install_desktop_entry(const std::filesystem::path& installation,
                                                const std::filesystem::path& data_home);

}  // namespace tovimar::app::services
