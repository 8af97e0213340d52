// ServiceHooks: where the services (usage statistics, failure reports) plug into the cast's life
// and the settings commands.
//
// The services library fills these during setup, before the first command is handled, and never
// changes them afterwards; an empty function means the service is not installed and the call
// does nothing. Each hook may be called from any thread and must not fail its caller.
#pragma once

#include <functional>
#include <string>

namespace tovimar::app {

struct ServiceHooks {
    // Counts one usage word ("cast.screen", "fail.network", "length.1to10m", ...).
    std::function<void(const std::string& word)> count_usage;
    // The statistics switch changed from `was_on` to `now_on` (settings saved already).
    std::function<void(bool was_on, bool now_on)> usage_stats_changed;
    // A cast failed with this kind and message; the service decides whether a report goes out.
    std::function<void(const std::string& kind, const std::string& message)> maybe_report_failure;
};

}  // namespace tovimar::app
