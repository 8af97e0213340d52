// tovimar-updater: finishes an update after the application has quit, and puts the menu entry of
// a per-user installation in place.
//
//   tovimar-updater --wait PID --archive FILE --installation DIR --program PATH
//                   [--wait-seconds S] [--check-seconds S] [--start-seconds S] [--unpack-bytes N]
//   tovimar-updater --menu-entry DIR
//
// --menu-entry copies the desktop entry and icons of the installation DIR (an absolute path) into
// the user's data folder, as every update does: a person's first installation uses it. When that
// fails (no entry in DIR, no data folder, a file that cannot be written) it says why on standard
// error and ends with 1.
//
// From its start until the new program has given its sign (or the old one is back) it holds the
// update lock (app/shell/update_lock.hpp): a start of the program meanwhile waits for it. It waits
// for the process PID to end (at most S seconds, 120 by default). When that program still runs at
// the limit, or another copy of the program was started before the lock was taken, nothing is
// changed: two programs must never share one installation. Otherwise it unpacks the checked
// archive beside the installation (flushed to the disk) and starts the unpacked program with
// "--version" (start_sign.hpp; at most 30 s by default): one that does not end with 0 is refused
// there, before anything is moved. Then it swaps the folders by rename, keeping the old one, and
// starts the new program. Once the new program gives its sign (within 60 s by default; only a
// program that owns the instance gives it) the old folder is removed and the desktop entry and
// icons are copied; a new program that ends or hangs is ended, the old folder is put back. After
// any failure that has the old version back, the reason is left for it (update_failure.hpp) and the
// old program (PATH) is started again. Every outcome goes to the application's log. The
// application starts it detached, with an argument list (no shell).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/core/app_folders.hpp"
#include "app/core/app_log.hpp"
#include "app/services/program_run.hpp"
#include "app/services/start_sign.hpp"
#include "app/services/update_failure.hpp"
#include "app/services/update_swap.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/update_lock.hpp"

namespace {

using namespace tovimar::app;
using namespace tovimar::app::services;

constexpr std::chrono::milliseconds kWaitStep{100};

struct Options {
    long wait_pid = 0;
    std::string archive;
    std::string installation;
    std::string program;
    long wait_seconds = 120;
    long check_seconds = 30;
    long start_seconds = 60;
    UnpackLimits limits;
};

std::optional<long long> number(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text);
}

std::optional<Options> read_options(int argc, char** argv) {
    if (argc % 2 == 0) {
        return std::nullopt;
    }
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--archive") {
            options.archive = value;
        } else if (name == "--installation") {
            options.installation = value;
        } else if (name == "--program") {
            options.program = value;
        } else {
            const auto n = number(value);
            if (!n) {
                return std::nullopt;
            }
            if (name == "--wait") {
                options.wait_pid = static_cast<long>(*n);
            } else if (name == "--wait-seconds") {
                options.wait_seconds = static_cast<long>(*n);
            } else if (name == "--check-seconds") {
                options.check_seconds = static_cast<long>(*n);
            } else if (name == "--start-seconds") {
                options.start_seconds = static_cast<long>(*n);
            } else if (name == "--unpack-bytes") {
                options.limits.total_bytes = static_cast<std::uint64_t>(*n);
            } else {
                return std::nullopt;
            }
        }
    }
    if (options.archive.empty() || options.installation.empty() || options.program.empty()) {
        return std::nullopt;
    }
    return options;
}

bool process_alive(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Waits for the old program to end; false when it still runs at the deadline.
bool old_program_ended(const Options& options, std::chrono::steady_clock::time_point deadline) {
    if (options.wait_pid <= 0) {
        return true;
    }
    while (process_alive(options.wait_pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    return true;
}

// The desktop entry and icons copied into the user's data folder ($XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share); the error when not.
tovimar::Result<void, std::string> install_menu_entry(const std::filesystem::path& installation) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && *data_home == '/') {
        return install_desktop_entry(installation, data_home);
    }
    if (home != nullptr && *home == '/') {
        return install_desktop_entry(installation,
                                     std::filesystem::path(home) / ".local" / "share");
    }
    return tovimar::unexpected(
        std::string("there is no data folder: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

// Starts the old program again after a failed update, leaving it the reason to tell; the exit
// status of the updater.
int start_old_program(AppLog& log, const Options& options, const std::string& reason) {
    if (const auto local = resolve_app_folders().local) {
        record_update_failure(*local / "update", reason);
    }
    auto started = start_detached(options.program, {});
    if (!started) {
        log.line("update: the old version cannot be started again: " + started.error());
        return 1;
    }
    // Give the started program a moment before this process (its parent) goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--menu-entry" && argv[2][0] == '/') {
        const auto installed =
            install_menu_entry(std::filesystem::path(argv[2]).lexically_normal());
        if (!installed) {
            std::fprintf(stderr, "tovimar-updater: the menu entry was not installed: %s\n",
                         installed.error().c_str());
            return 1;
        }
        return 0;
    }
    const auto options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: tovimar-updater --wait PID --archive FILE --installation DIR "
                     "--program PATH [--wait-seconds S] [--check-seconds S] [--start-seconds S] "
                     "[--unpack-bytes N]\n"
                     "       tovimar-updater --menu-entry DIR (an absolute path)\n");
        return 2;
    }
    AppLog log(resolve_app_folders().logs);
    const std::filesystem::path installation = options->installation;
    const std::string nothing_changed = "; nothing was changed (the new version stays downloaded)";
    const auto wait = std::chrono::seconds(options->wait_seconds);
    const auto deadline = std::chrono::steady_clock::now() + wait;

    // Taken at once, while the old program still quits, so that a start made now waits for the
    // update instead of running the old version from a folder about to be swapped.
    const auto folder = shell::instance_folder();
    auto lock = shell::take_update_lock(folder, shell::UpdateLockUse::update, wait);
    if (!lock) {
        log.line("update: " + lock.error() + nothing_changed);
        return 1;
    }
    if (!lock->held()) {
        log.line("update: a start of the program did not finish within " +
                 std::to_string(options->wait_seconds) + " s" + nothing_changed);
        return 1;
    }
    if (!old_program_ended(*options, deadline)) {
        log.line("update: the running version did not end within " +
                 std::to_string(options->wait_seconds) + " s" + nothing_changed);
        return 1;
    }
    // A copy started before the lock was taken runs from the installation: it must not be
    // swapped under it.
    if (shell::instance_running(folder)) {
        log.line("update: the program was started again before the update could be installed" +
                 nothing_changed);
        return 1;
    }
    // Nothing is moved until the unpacked version is on the disk and its program starts.
    const auto not_installed = [&](const std::string& reason) {
        log.line("update: not installed: " + reason + "; the old version stays");
        lock->release();
        return start_old_program(log, *options, reason);
    };
    auto unpacked = unpack_new_installation(options->archive, installation, options->limits);
    if (!unpacked) {
        return not_installed(unpacked.error());
    }
    auto starts = check_program_starts(*unpacked, std::chrono::seconds(options->check_seconds));
    if (!starts) {
        remove_new_installation(installation);
        return not_installed("the new version does not start: " + starts.error());
    }
    log.line("update: the unpacked version starts" +
             (starts->empty() ? std::string() : " (" + *starts + ")"));
    auto swapped = swap_in_new_installation(installation);
    if (!swapped) {
        return not_installed(swapped.error());
    }
    auto started = start_awaiting_sign(*swapped);
    tovimar::Result<void, std::string> runs =
        started ? tovimar::Result<void, std::string>()
                : tovimar::unexpected("it cannot be started: " + started.error());
    if (started) {
        runs = await_start_sign(*started, std::chrono::seconds(options->start_seconds));
    }
    if (runs) {
        keep_new_installation(installation);
        // The outcome is logged last: a reader of the log finds everything in place.
        const auto entry = install_menu_entry(installation);
        if (!entry) {
            log.line("update: the menu entry was not updated: " + entry.error());
        }
        log.line("update: the new version runs");
        return 0;
    }
    auto back = roll_back_installation(installation);
    if (!back) {
        log.line("update: the new version does not run (" + runs.error() +
                 ") and the old one cannot come back: " + back.error());
        return 1;
    }
    const std::string reason = "the new version does not run (" + runs.error() + ")";
    log.line("update: " + reason + "; the old version is back");
    // The old program's start need not wait for this process to end.
    lock->release();
    return start_old_program(log, *options, reason);
}
