/*
 * Builds the shared application handle and counts the cast watchers that are still running. The
 * constructor points the engine hooks at the real encoder probe and at a receiver browse that
 * stops early once closing is requested. The watcher count is guarded by one mutex, and each
 * finish wakes wait_for_watchers.
 */
#include "app/core/app_context.hpp"

#include "core/sender/encoder_choice.hpp"

namespace tovimar::app {

AppContext::AppContext(AppFolders folders_in, std::shared_ptr<ShellPort> shell_in)
    : folders(std::move(folders_in)), log(folders.logs), shell(std::move(shell_in)) {
    engine.probe_encoders = [] { return tovimar::probe_encoders(); };
    engine.browse = [this](std::chrono::milliseconds timeout) {
        // The browse reads closing through this, so it is valid only while this context lives.
        return browse_receivers(timeout, [this] { return closing.requested(); });
    };
}

void AppContext::watcher_started() {
    std::lock_guard lock(watchers_mutex_);
    ++watchers_;
}

void AppContext::watcher_finished() {
    std::lock_guard lock(watchers_mutex_);
    --watchers_;
    watchers_changed_.notify_all();
}

bool AppContext::wait_for_watchers(std::chrono::milliseconds limit) {
    std::unique_lock lock(watchers_mutex_);
    // The predicate form checks the count again after every wake, so a spurious wake, or a finish
    // that leaves other watchers running, does not end the wait early.
    return watchers_changed_.wait_for(lock, limit, [&] { return watchers_ == 0; });
}

AppHandle make_app_context(AppFolders folders, std::shared_ptr<ShellPort> shell) {
    return std::make_shared<AppContext>(std::move(folders), std::move(shell));
}

void log_line(AppContext& app, std::string_view message) {
    app.log.line(message);
}

}  // namespace tovimar::app
