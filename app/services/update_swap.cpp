/*
 * Moves whole installation folders around a per-user installation. An archive is unpacked into a
 * ".new" sibling and traded with the installation, so the replaced version ends up as ".old".
 * Afterwards the new version is kept, by removing both siblings, or rolled back by trading again.
 * Each trade first tries one renameat2 exchange and falls back to two plain renames, calling the
 * FolderMoves hook between the first and second move. Start-time helpers put a whole sibling back
 * when the installation is missing, clear leftovers, and find the installed program when the
 * running one was moved away; the desktop entry and icons are copied into the data home with their
 * Exec lines rewritten.
 */
#include "app/services/update_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/core/desktop_entry_exec.hpp"
#include "app/services/text.hpp"
#include "app/services/update_install.hpp"
#include "core/common/replace_file.hpp"

namespace tovimar::app::services {

namespace {

constexpr const char* kEntryName = "tovimar-desktop.desktop";
constexpr const char* kIconName = "tovimar-desktop";
// Each size gives one hicolor folder, e.g. 48 becomes icons/hicolor/48x48/apps;
// install_desktop_entry walks these in order.
constexpr std::array kIconSizes = {16, 24, 32, 48, 64, 128, 256};
// Nothing we install is bigger than this.
constexpr std::size_t kLargestSharedFile = 4 * 1024 * 1024;

// Appends the suffix to the last path element, e.g. "/h/data/tovimar-desktop" with ".old" gives
// "/h/data/tovimar-desktop.old", in the same parent so a rename stays within one folder.
std::filesystem::path sibling(const std::filesystem::path& folder, const char* suffix) {
    return folder.parent_path() / (folder.filename().string() + suffix);
}

std::filesystem::path staging_of(const std::filesystem::path& installation) {
    return sibling(installation, ".new");
}

// A folder (not a link) that holds a program: what can stand in the installation's place.
bool whole_installation(const std::filesystem::path& folder) {
    // lstat rather than stat, so a link named like the folder, or a link in place of the program,
    // is not taken as a whole installation.
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) {
        return false;
    }
    const auto program = folder / "bin" / "tovimar-desktop";
    return ::lstat(program.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
           (seen.st_mode & S_IXUSR) != 0;
}

// done: both folders traded; refused: fall back to two renames; failed: give up with the reason.
enum class Exchange { done, refused, failed };

// Trades the places of two folders in one step. `refused` where the file system or the kernel
// cannot (the caller then moves them one after the other); `failed`, with `why`, otherwise.
Exchange exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b,
                          const FolderMoves& moves, std::string& why) {
    // Set only through FolderMoves, so a file system without the exchange can be imitated.
    if (moves.exchange_refused) {
        return Exchange::refused;
    }
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return Exchange::done;
    }
    // EINVAL is what a file system without RENAME_EXCHANGE answers, and ENOSYS a kernel without
    // renameat2; any other errno is a real failure.
    if (errno == EINVAL || errno == ENOSYS) {
        return Exchange::refused;
    }
    why = std::strerror(errno);
    return Exchange::failed;
}

// Runs between the first and second move of a swap or roll-back, the point where a process ended
// would leave the folders half-moved.
void first_move_done(const FolderMoves& moves) {
    if (moves.after_first_move) {
        moves.after_first_move();
    }
}

// Reads a regular file that is not a link; nothing when it is anything else or too large.
std::optional<std::string> read_regular_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so a link inside the installation is
    // never read through.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat seen {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode) &&
        static_cast<std::size_t>(seen.st_size) <= kLargestSharedFile) {
        std::string content(static_cast<std::size_t>(seen.st_size), '\0');
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t read = ::read(fd, content.data() + done, content.size() - done);
            // A signal during read is retried; a read of 0 means the file ended early, and the
            // short count below then yields nothing rather than a truncated copy.
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read <= 0) {
                break;
            }
            done += static_cast<std::size_t>(read);
        }
        if (done == content.size()) {
            bytes = std::move(content);
        }
    }
    ::close(fd);
    return bytes;
}

// Writes one of our files; the target is replaced by a rename, so a link standing there is
// replaced rather than written through. The error's text, empty when it was written.
std::string write_own_file(const std::filesystem::path& to, const std::string& bytes) {
    std::error_code error;
    std::filesystem::create_directories(to.parent_path(), error);
    if (!error) {
        error = replace_file(to, bytes, kPublicFileMode);
    }
    // An empty string means success, which lets callers test with empty().
    return error ? "cannot write " + to.string() + ": " + error.message() : std::string();
}

// Copies one of our files when the installation has it; the error's text, empty otherwise.
std::string copy_own_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A source that is missing, a link, or too large yields an empty string, so an icon the
    // installation lacks is skipped rather than reported.
    const auto bytes = read_regular_file(from);
    return bytes ? write_own_file(to, *bytes) : std::string();
}

// Our desktop entry with every Exec line naming the program by its whole path; as it is when the
// path is not UTF-8, which an entry cannot hold.
std::string entry_starting(const std::string& entry, const std::filesystem::path& program) {
    // When utf8_lossy changes the path's string, the entry is returned unchanged rather than
    // naming a different path.
    if (utf8_lossy(program.string()) != program.string()) {
        return entry;
    }
    const std::string exec = "Exec=" + desktop_exec_value(program);
    std::string out;
    std::size_t start = 0;
    while (start < entry.size()) {
        // find gives npos on the last line without a newline, clamped to the size. For
        // "A\nExec=x", lines "A" and "Exec=x" come out, the second replaced. A trailing newline
        // adds no extra empty line, because start then equals the size.
        const std::size_t end = std::min(entry.find('\n', start), entry.size());
        const std::string_view line(entry.data() + start, end - start);
        out += line.starts_with("Exec=") ? std::string_view(exec) : line;
        if (end < entry.size()) {
            out += '\n';
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::filesystem::path old_installation(const std::filesystem::path& installation) {
    return sibling(installation, ".old");
}

std::filesystem::path new_installation(const std::filesystem::path& installation) {
    return staging_of(installation);
}

// Any earlier ".new" is removed first, so stale files from an interrupted update never mix with
// the unpacked ones.
Result<std::filesystem::path, std::string> unpack_new_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation,
    const UnpackLimits& limits) {
    const auto staging = staging_of(installation);
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    std::filesystem::create_directories(staging, error);
    if (error) {
        return unexpected("cannot make " + staging.string() + ": " + error.message());
    }
    if (auto unpacked = unpack_installation_archive(archive, staging, limits); !unpacked) {
        std::filesystem::remove_all(staging, error);
        return unexpected(unpacked.error());
    }
    // The program must be a regular, owner-executable file, not a link; otherwise the whole
    // unpacking is removed before returning.
    const auto new_program = staging / kArchiveTopFolder / "bin" / "tovimar-desktop";
    struct stat seen {};
    if (::lstat(new_program.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        (seen.st_mode & S_IXUSR) == 0) {
        std::filesystem::remove_all(staging, error);
        return unexpected(std::string("the archive holds no program"));
    }
    return new_program;
}

void remove_new_installation(const std::filesystem::path& installation) {
    std::error_code ignored;
    std::filesystem::remove_all(staging_of(installation), ignored);
}

Result<std::filesystem::path, std::string> swap_in_new_installation(
    const std::filesystem::path& installation, const FolderMoves& moves) {
    const auto staging = staging_of(installation);
    const auto unpacked_folder = staging / kArchiveTopFolder;
    const auto parent = installation.parent_path();
    const auto old = old_installation(installation);
    std::error_code error;
    // A ".old" here is what an earlier, interrupted update left: the installation in place is the
    // one that just ran.
    std::filesystem::remove_all(old, error);
    std::string why;
    // After a done exchange, unpacked_folder holds the old installation, which is then renamed to
    // ".old".
    switch (exchange_folders(unpacked_folder, installation, moves, why)) {
        case Exchange::done:
            // The new version is in place; the old one lies where the new one was unpacked.
            flush_folder(parent);
            first_move_done(moves);
            std::filesystem::rename(unpacked_folder, old, error);
            if (error) {
                why = error.message();
                std::string ignored;
                // If the old folder cannot be moved aside, the two are traded back so the old
                // version is in place again before the unpacking is removed.
                exchange_folders(unpacked_folder, installation, moves, ignored);
                flush_folder(parent);
                std::filesystem::remove_all(staging, error);
                return unexpected("cannot move the old installation aside: " + why);
            }
            flush_folder(parent);
            return installation / "bin" / "tovimar-desktop";
        case Exchange::failed:
            std::filesystem::remove_all(staging, error);
            return unexpected("cannot put the new installation in place: " + why);
        case Exchange::refused:
            break;
    }
    // One after the other: ended between the two, this leaves no installation until a start puts
    // the old folder back.
    std::filesystem::rename(installation, old, error);
    if (error) {
        std::filesystem::remove_all(staging, error);
        return unexpected("cannot move the installation aside: " + error.message());
    }
    first_move_done(moves);
    std::filesystem::rename(unpacked_folder, installation, error);
    if (error) {
        why = error.message();
        std::filesystem::rename(old, installation, error);
        std::filesystem::remove_all(staging, error);
        return unexpected("cannot put the new installation in place: " + why);
    }
    flush_folder(parent);
    return installation / "bin" / "tovimar-desktop";
}

Result<std::filesystem::path, std::string> swap_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation,
    const UnpackLimits& limits, const FolderMoves& moves) {
    // Unpacks and swaps in one go; the unpacked program is not tried in between.
    if (auto unpacked = unpack_new_installation(archive, installation, limits); !unpacked) {
        return unexpected(unpacked.error());
    }
    return swap_in_new_installation(installation, moves);
}

Result<void, std::string> roll_back_installation(const std::filesystem::path& installation,
                                                 const FolderMoves& moves) {
    const auto staging = staging_of(installation);
    const auto old = old_installation(installation);
    std::error_code error;
    // symlink_status, so a link named ".old" does not count as the old installation.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(old, error))) {
        return unexpected(std::string("the old installation is gone"));
    }
    std::string why;
    // After a done exchange, the ".old" path holds the failed version and is removed with the
    // staging folder.
    switch (exchange_folders(old, installation, moves, why)) {
        case Exchange::done:
            // The failed version now lies in ".old", and goes with it.
            flush_folder(installation.parent_path());
            first_move_done(moves);
            std::filesystem::remove_all(old, error);
            std::filesystem::remove_all(staging, error);
            flush_folder(installation.parent_path());
            return {};
        case Exchange::failed:
            return unexpected("cannot put the old installation back: " + why);
        case Exchange::refused:
            break;
    }
    // The failed version goes back into the unpacking folder, to be removed with it.
    std::filesystem::create_directories(staging, error);
    // Anything already at the staging top folder is cleared so the failed version can be renamed
    // there.
    std::filesystem::remove_all(staging / kArchiveTopFolder, error);
    std::filesystem::rename(installation, staging / kArchiveTopFolder, error);
    if (error) {
        return unexpected("cannot move the new installation aside: " + error.message());
    }
    first_move_done(moves);
    std::filesystem::rename(old, installation, error);
    if (error) {
        why = error.message();
        // The failed version is renamed back, so the installation is not left empty.
        std::filesystem::rename(staging / kArchiveTopFolder, installation, error);
        return unexpected("cannot put the old installation back: " + why);
    }
    flush_folder(installation.parent_path());
    std::filesystem::remove_all(staging, error);
    flush_folder(installation.parent_path());
    return {};
}

void keep_new_installation(const std::filesystem::path& installation) {
    std::error_code ignored;
    std::filesystem::remove_all(old_installation(installation), ignored);
    std::filesystem::remove_all(staging_of(installation), ignored);
    flush_folder(installation.parent_path());
}

std::vector<std::filesystem::path> remove_update_leftovers(
    const std::filesystem::path& program, const std::filesystem::path& installation) {
    std::vector<std::filesystem::path> removed;
    // A program outside the installation, such as /usr/bin/tovimar-desktop, removes nothing.
    if (!lies_inside(program, installation)) {
        return removed;
    }
    for (const auto& left : {old_installation(installation), staging_of(installation)}) {
        std::error_code error;
        // remove_all counts what it removed, so a sibling that was not there is not reported.
        if (std::filesystem::remove_all(left, error) > 0 && !error) {
            removed.push_back(left);
        }
    }
    if (!removed.empty()) {
        flush_folder(installation.parent_path());
    }
    return removed;
}

std::optional<std::filesystem::path> restore_interrupted_installation(
    const std::filesystem::path& installation) {
    struct stat seen {};
    // Acts only when lstat says the installation certainly does not exist. An existing entry, even
    // a link, or any other error such as a permission failure, leaves things alone.
    if (::lstat(installation.c_str(), &seen) == 0 || errno != ENOENT) {
        return std::nullopt;
    }
    // ".old" is tried before the new version, so the version that ran before wins when both are
    // whole.
    for (const auto& whole :
         {old_installation(installation), staging_of(installation) / kArchiveTopFolder}) {
        if (whole_installation(whole) && ::rename(whole.c_str(), installation.c_str()) == 0) {
            flush_folder(installation.parent_path());
            return whole;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> program_moved_by_update(
    std::string running, const std::filesystem::path& installation) {
    constexpr std::string_view kRemoved = " (deleted)";
    // The suffix is what /proc/self/exe shows once the file is removed; it is stripped before
    // comparing paths.
    const bool removed = running.ends_with(kRemoved);
    if (removed) {
        running.resize(running.size() - kRemoved.size());
    }
    if (lies_inside(running, old_installation(installation)) ||
        lies_inside(running, staging_of(installation)) ||
        (removed && lies_inside(running, installation))) {
        return installation / "bin" / "tovimar-desktop";
    }
    return std::nullopt;
}

Result<void, std::string> install_desktop_entry(const std::filesystem::path& installation,
                                                const std::filesystem::path& data_home) {
    const auto shared = installation / "share";
    const auto entry_file = shared / "applications" / kEntryName;
    const auto entry = read_regular_file(entry_file);
    if (!entry) {
        return unexpected("there is no desktop entry at " + entry_file.string());
    }
    // The entry is written first; keep_first below records only the first error, while every later
    // icon is still copied.
    std::string failure =
        write_own_file(data_home / "applications" / kEntryName,
                       entry_starting(*entry, installation / "bin" / "tovimar-desktop"));
    const auto keep_first = [&failure](std::string why) {
        if (failure.empty()) {
            failure = std::move(why);
        }
    };
    const auto icons = std::filesystem::path("icons") / "hicolor";
    for (const int size : kIconSizes) {
        const auto apps = icons / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        const auto name = std::string(kIconName) + ".png";
        // For size 48 this copies share/icons/hicolor/48x48/apps/tovimar-desktop.png into the same
        // relative place under data_home.
        keep_first(copy_own_file(shared / apps / name, data_home / apps / name));
    }
    const auto scalable = icons / "scalable" / "apps" / (std::string(kIconName) + ".svg");
    keep_first(copy_own_file(shared / scalable, data_home / scalable));
    if (!failure.empty()) {
        return unexpected(failure);
    }
    return {};
}

}  // namespace tovimar::app::services
