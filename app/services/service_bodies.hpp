// The services' work on the application handle: what the commands, the hooks and the start-up
// task run. Each gathers what it needs from the handle (folders, settings, the log) and hands it to
// the functions that do the work with explicit inputs.
#pragma once

#include <optional>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "app/services/diagnostics.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

// The seven diagnostics rows for this computer and the current settings.
std::vector<DiagnosticsRow> diagnostics_info(AppContext& app);
// {"info": [[label, value], ...], "log": redacted tail}, or the log folder's error text.
CommandAnswer diagnostics_view(AppContext& app);

// One problem report of the kind; the id or the error text (logged either way).
Result<std::string, std::string> send_problem_report(AppContext& app, const std::string& kind,
                                                     const std::optional<std::string>& problem);

// The pending crash report, sent once: the id, or "nothing to report", or the upload's error.
// The start-up send and the user's send never both go out: the second waits for the first and
// answers its id.
Result<std::string, std::string> send_crash_report(AppContext& app);

// Counts one usage word in the application data folder.
void count_usage(AppContext& app, const std::string& word);
// The statistics switch changed; turning it off starts the deletion request on its own thread.
void usage_stats_changed(const AppHandle& app, bool was_on, bool now_on);
// One usage upload pass; given up at once when `stop` is requested.
void upload_usage_pass(AppContext& app, const StopSignal& stop);
// A failed cast: starts a failure report in the background when the gate lets it through.
void maybe_report_failure(const AppHandle& app, const std::string& kind, const std::string& detail);

// The pending crash report sent in the background at start (error reports on).
void send_pending_crash_at_start(const AppHandle& app);

// install_update's body.
Result<std::string, std::string> install_update(AppContext& app, const std::string& version);

}  // namespace tovimar::app::services
