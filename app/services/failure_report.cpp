#include "app/services/failure_report.hpp"

namespace tovimar::app::services {

namespace {

// At most one automatic failure report in this many seconds.
constexpr std::uint64_t kFailureReportInterval = 3600;

}  // namespace

bool is_reported_failure_kind(const std::string& kind) {
    return kind == "other" || kind == "encoder" || kind == "capture" || kind == "protocol" ||
           kind == "no_picture";
}

std::string failure_problem_text(const std::string& kind, const std::string& detail) {
    return "A cast failed: " + kind + " (" + detail + ")";
}

std::optional<std::string> FailureReportGate::consider(bool error_reports, const std::string& kind,
                                                       const std::string& detail,
                                                       std::uint64_t now_seconds) {
    if (!error_reports || !is_reported_failure_kind(kind)) {
        return std::nullopt;
    }
    std::uint64_t last = last_report_.load();
    while (true) {
        if (last != 0) {
            const std::uint64_t passed = now_seconds > last ? now_seconds - last : 0;
            if (passed < kFailureReportInterval) {
                return std::nullopt;
            }
        }
        // Taken by exactly one caller even if two watchers ask at the same moment.
        if (last_report_.compare_exchange_weak(last, now_seconds)) {
            break;
        }
    }
    return failure_problem_text(kind, detail);
}

}  // namespace tovimar::app::services
