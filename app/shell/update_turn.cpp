#include "app/shell/update_turn.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/app_folders.hpp"
#include "app/core/app_log.hpp"
#include "app/shell/single_instance.hpp"

#if defined(TOVIMAR_HAVE_SERVICES)
#include "app/services/update_install.hpp"
#include "app/services/update_swap.hpp"
#endif

namespace tovimar::app::shell {

namespace {

void log_line(const std::string& message) {
    AppLog(resolve_app_folders().logs).line(message);
}

// Starts the installed program in place of this one when an update moved this one away; first
// puts back an installation that an interrupted update left missing.
void start_installed_program_if_moved(char** argv) {
#if defined(TOVIMAR_HAVE_SERVICES)
    const auto installation = services::per_user_installation();
    if (!installation) {
        return;
    }
    if (const auto restored = services::restore_interrupted_installation(*installation)) {
        log_line("start: an interrupted update left no installation; " + restored->string() +
                 " was put back in its place");
    }
    char own[4096];
    const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own - 1);
    if (length <= 0) {
        return;
    }
    const auto installed = services::program_moved_by_update(
        std::string(own, static_cast<std::size_t>(length)), *installation);
    if (!installed) {
        return;
    }
    log_line("start: this copy of the program was moved by an update; starting " +
             installed->string());
    ::execv(installed->c_str(), argv);
    log_line("start: " + installed->string() + " cannot be started: " + std::strerror(errno));
#else
    (void)argv;
#endif
}

}  // namespace

Result<UpdateLock, std::string> wait_for_update_turn(char** argv,
                                                     const std::function<void()>& on_wait) {
    const auto seconds = std::to_string(kUpdateWaitLimit.count());
    bool waited = false;
    auto lock = take_update_lock(instance_folder(), UpdateLockUse::start, kUpdateWaitLimit, [&] {
        log_line("start: an update is being installed; waiting for it to end (at most " + seconds +
                 " s)");
        waited = true;
        if (on_wait) {
            on_wait();
        }
    });
    if (!lock) {
        // The log's folder is the user's data folder, not the runtime folder that failed here.
        log_line("start: " + lock.error() + "; the program was not started");
        return unexpected(lock.error());
    }
    if (!lock->held()) {
        log_line("start: the update being installed did not end within " + seconds +
                 " s; the program was not started");
        return unexpected(std::string(kUpdateNotEndedText));
    }
    if (waited) {
        log_line("start: the update has ended; starting");
    }
    // No update can move anything while this start holds the lock.
    start_installed_program_if_moved(argv);
    return std::move(*lock);
}

}  // namespace tovimar::app::shell
