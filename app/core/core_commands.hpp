// The application's own commands in the router: settings, casting, receivers, sources, encoders
// and autostart. The services library adds install_update, diagnostics_view, upload_report,
// open_release, open_logs, crash_pending, send_crash_report, dismiss_crash and update_failure;
// until it does, those answer "Command {name} not found".
#pragma once

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"

namespace tovimar::app {

// The fifteen command names registered here, and the nine the services add.
extern const char* const kCoreCommandNames[15];
extern const char* const kServiceCommandNames[9];

void register_core_commands(CommandRouter& router, const AppHandle& app);

}  // namespace tovimar::app
