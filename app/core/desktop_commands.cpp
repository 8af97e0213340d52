/*
 * Implements the desktop side of several commands: the autostart entry, the lists of monitors and
 * windows, forgetting the saved screencast token, and the cached list of usable encoders. The
 * autostart entry sits in an autostart folder next to the app data folder; it is written through a
 * temporary file and a rename, so readers see either the previous file or the complete new one,
 * and its existence alone is what autostart_enabled reports. usable_encoders keeps the probe's
 * result in AppContext under encoders_mutex but runs the probe itself with no lock held.
 */
#include "app/core/desktop_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/core/desktop_entry_exec.hpp"
#include "core/capture/source_lists.hpp"
#include "core/encode/encoder_types.hpp"

namespace tovimar::app {

namespace {

// One text for both an unusable program path and a failed write, so the page cannot tell them
// apart.
constexpr const char* kStartupEntryFailed = "could not write the startup entry";

// Writes the file whole through a temporary file flushed to disk, then renames it into place.
bool write_file_atomically(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return false;
    }
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // replaces the entry in a single step.
    const std::filesystem::path temp = path.string() + ".tmp";
    // O_TRUNC clears any leftover from an earlier failed attempt, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t written = 0;
    bool ok = true;
    // Loops over partial writes and retries on EINTR; a write returning 0 counts as failure so the
    // loop cannot spin forever.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    // fsync comes before the rename so the contents are on disk before the entry's name points at
    // them; close always runs and its failure also counts.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        std::filesystem::rename(temp, path, error);
        ok = !error;
    }
    if (!ok) {
        // On any failure the temporary file is removed and errors from that are ignored.
        std::filesystem::remove(temp, error);
    }
    return ok;
}

}  // namespace

FolderResult autostart_entry_path(const AppFolders& folders) {
    if (!folders.app_data) {
        return unexpected(folders.app_data.error());
    }
    // The app data folder's error is passed on; otherwise the entry is in a folder named autostart
    // beside the app data folder.
    return folders.app_data->parent_path() / "autostart" / kAutostartEntryName;
}

// The Exec value comes from desktop_exec_value with --minimized, so a login start opens the
// program minimized.
std::string autostart_entry_text(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tovimar Desktop\n"
           "Exec=" +
           desktop_exec_value(program, "--minimized") + "\n";
}

Result<std::filesystem::path, std::string> own_program_path() {
    std::error_code error;
    // Reads the link the Linux kernel keeps to the running executable; a failure becomes the
    // error's message text.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return unexpected(error.message());
    }
    return program;
}

Result<void, std::string> set_autostart(const AppFolders& folders, bool on,
                                        const std::filesystem::path& program) {
    FolderResult entry = autostart_entry_path(folders);
    // Turning off always succeeds: an unknown entry path and a failed removal are both ignored.
    if (!on) {
        if (entry) {
            std::error_code ignored;
            std::filesystem::remove(*entry, ignored);
        }
        return {};
    }
    if (!entry) {
        return unexpected(entry.error());
    }
    // The program path is checked to be valid UTF-8 before it goes into the entry text.
    if (!is_valid_utf8(program.string())) {
        return unexpected(std::string(kStartupEntryFailed));
    }
    if (!write_file_atomically(*entry, autostart_entry_text(program))) {
        return unexpected(std::string(kStartupEntryFailed));
    }
    return {};
}

bool autostart_enabled(const AppFolders& folders) {
    FolderResult entry = autostart_entry_path(folders);
    std::error_code ignored;
    // An unknown entry path or a failed check reads as off; only an existing regular file reads as
    // on.
    return entry && std::filesystem::is_regular_file(*entry, ignored);
}

CommandAnswer list_sources() {
    // Monitors are listed first, and an error there answers before windows are listed at all.
    auto monitors = list_monitors();
    if (!monitors) {
        return command_error(monitors.error().display());
    }
    auto windows = list_windows();
    if (!windows) {
        return command_error(windows.error().display());
    }
    Json sources = Json::object();
    sources["monitors"] = *monitors;
    sources["windows"] = *windows;
    // Where the system asks the person what to share (Wayland's portal), both lists are empty.
    sources["system_picker"] = system_picker();
    return sources;
}

CommandAnswer forget_share(AppContext& app) {
    if (!app.folders.app_data) {
        return command_error(app.folders.app_data.error());
    }
    const std::filesystem::path token = *app.folders.app_data / kScreencastTokenName;
    // unlink, not remove: a folder of that name is an error, never removed.
    if (::unlink(token.c_str()) != 0 && errno != ENOENT) {
        return command_error(std::error_code(errno, std::generic_category()).message());
    }
    log_line(app, "forgot the shared screen or window");
    return Json(nullptr);
}

// The first successful probe result is cached and later calls return a copy of it. With no
// probe_encoders set, or a probe that throws, the empty list is cached too, so the probe is not
// retried.
std::vector<std::string> usable_encoders(AppContext& app) {
    {
        std::lock_guard lock(app.encoders_mutex);
        if (app.usable_encoders) {
            return *app.usable_encoders;
        }
    }
    // The probe opens encoders and may take seconds: never under the lock.
    std::vector<std::string> names;
    try {
        if (app.engine.probe_encoders) {
            for (Backend backend : app.engine.probe_encoders()) {
                names.emplace_back(backend_name(backend));
            }
        }
    } catch (...) {
        names.clear();  // a probe that failed counts as no encoder
    }
    // Two first callers may both probe; whichever stores first wins and both return that stored
    // list.
    std::lock_guard lock(app.encoders_mutex);
    if (!app.usable_encoders) {
        app.usable_encoders = std::move(names);
    }
    return *app.usable_encoders;
}

}  // namespace tovimar::app
