// How the services join the application: the start-up steps the shell's setup calls and the
// page's nine service commands.
//
// Setup calls, in this order: take_crash_and_install_hook (right after the single-instance lock,
// before the settings are loaded; the result goes into the pending crash), then
// register_service_commands, then start_services (after the settings are loaded): it fills the
// application's service hooks (usage counting, the statistics switch, failure reports), makes sure
// a usage id exists when statistics are on, starts the usage uploader (first pass after 60 s, then
// 6 hours after each pass) and sends a pending crash report in the background when error reports
// are on. The shell also hands over WebKitGTK's version for the diagnostics.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "app/core/managed_state.hpp"

namespace tovimar::app {

// Reads and deletes the previous run's crash evidence, then installs the crash hooks (terminate,
// fatal signals, the engine threads' crash recorder) writing into app_data (empty: the current
// folder).
std::optional<PendingCrashReport> take_crash_and_install_hook(
    const std::filesystem::path& app_data);

// install_update, diagnostics_view, upload_report, open_release, open_logs, crash_pending,
// send_crash_report, dismiss_crash, update_failure (update_failure.hpp).
void register_service_commands(CommandRouter& router, const AppHandle& app);

// When the usage uploader runs (the product's values by default; tests shorten them).
struct ServiceTimings {
    std::chrono::milliseconds first_usage_pass = std::chrono::seconds(60);
    std::chrono::milliseconds usage_period = std::chrono::seconds(21600);
};

void start_services(const AppHandle& app, const ServiceTimings& timings = {});

// Stops the usage uploader: a pass under way gives up at once (its curl ended by its process id)
// and the uploader's thread is joined. The background sends (reports, deletions) end with the
// application's closing signal and are joined with its background threads. The threads that
// collect detached children (the updater) are stopped and joined too.
void stop_services();

// WebKitGTK's version for the diagnostics' "WebView" row (the shell knows it; the services never
// link WebKit).
void set_web_engine_version(std::string version);

}  // namespace tovimar::app
