// AppContext: the application handle that command bodies, the cast watcher, the tray and the
// services receive.
//
// It holds the folders, the log, the managed state (settings, the running cast, a pending crash
// report, the tray's sources), the window shell and the services' hooks. It is shared
// (`AppHandle`): a thread that outlives its caller (a cast's watcher, a tray-started cast, a
// service's upload) keeps its own copy. Everything a test needs to make faster or to stand in for
// (the engine's start, the receiver browse, the encoder probe, the pairing-code wait) is a member
// with the product's behaviour as its default.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/app_folders.hpp"
#include "app/core/app_log.hpp"
#include "app/core/background_threads.hpp"
#include "app/core/managed_state.hpp"
#include "app/core/service_hooks.hpp"
#include "app/core/shell_port.hpp"
#include "core/common/stop_signal.hpp"
#include "core/encode/encoder_types.hpp"
#include "core/link/discovery.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/cast_types.hpp"

namespace tovimar::app {

// How the application starts casts and finds receivers and encoders. The defaults are the
// product's; tests shorten the waits or put a browser of their own in.
struct AppServices {
    // Starts the engine for one cast.
    std::function<CastHandle(CastConfig, StatusCallback, CodeCallback)> start_engine =
        [](CastConfig config, StatusCallback on_status, CodeCallback on_code) {
            return start_cast_thread(std::move(config), std::move(on_status), std::move(on_code));
        };
    // Changes a cast's configuration right before the start (tests shorten the engine's waits).
    std::function<void(CastConfig&)> adjust_cast_config;
    // How long a cast waits for the pairing code the user types.
    std::chrono::milliseconds code_wait{180'000};
    // Browses for receivers for the given time (the application's own ends early once the
    // application is closing).
    std::function<LinkResult<std::vector<DiscoveredReceiver>>(std::chrono::milliseconds)> browse =
        [](std::chrono::milliseconds timeout) { return browse_receivers(timeout); };
    // How long discover browses.
    std::chrono::milliseconds browse_time = kReceiverBrowseTime;
    // The video encoder backends that open on this computer.
    std::function<std::vector<Backend>()> probe_encoders;
    // The program an autostart entry starts; empty: this program.
    std::function<Result<std::filesystem::path, std::string>()> program_path;
};

class AppContext : public std::enable_shared_from_this<AppContext> {
  public:
    AppContext(AppFolders folders, std::shared_ptr<ShellPort> shell);

    const AppFolders folders;
    AppLog log;
    SettingsState settings;
    Casting casting;
    PendingCrash pending_crash;
    TraySources tray_sources;
    const std::shared_ptr<ShellPort> shell;
    ServiceHooks services;
    AppServices engine;

    // Set once when the program is ending (Quit, or the window closed without a cast): no cast
    // starts any more, and every background loop and helper program gives up at once.
    StopSignal closing;
    // Work that outlives its caller; joined when the program ends.
    BackgroundThreads background;

    // Set when the application minimised the main window for a cast; taken (read and cleared in
    // one step) by whatever brings the window back, so it is restored at most once.
    std::atomic<bool> minimised_by_app{false};

    // Cast watchers still running: each ends once its cast's result has been handled.
    void watcher_started();
    void watcher_finished();
    // Waits at most `limit` until no watcher runs; true when none does.
    bool wait_for_watchers(std::chrono::milliseconds limit);

    // The usable encoders, once known: found once per process and kept.
    std::mutex encoders_mutex;
    std::optional<std::vector<std::string>> usable_encoders;

  private:
    std::mutex watchers_mutex_;
    std::condition_variable watchers_changed_;
    int watchers_ = 0;
};

using AppHandle = std::shared_ptr<AppContext>;

// A handle with the folders and the shell given; the settings are loaded by the caller.
AppHandle make_app_context(AppFolders folders, std::shared_ptr<ShellPort> shell);

// Appends one line to the application's log (never fails).
void log_line(AppContext& app, std::string_view message);

}  // namespace tovimar::app
