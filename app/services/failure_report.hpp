// Failure reports: when a cast fails with one of five kinds that point at a fault of ours and the
// user has turned error reports on, a problem report of the kind "failure" goes out in the
// background, at most one an hour. The hour starts when a report is started, so a failed upload
// still counts; the time lives only in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tovimar::app::services {

// The kinds that are reported: "other", "encoder", "capture", "protocol", "no_picture".
bool is_reported_failure_kind(const std::string& kind);

// "A cast failed: {kind} ({detail})".
std::string failure_problem_text(const std::string& kind, const std::string& detail);

// Decides whether a failed cast is reported; one per process (its clock is the caller's).
class FailureReportGate {
  public:
    // The problem text to send now, or nothing (reports off, a kind not reported, or the last
    // report less than an hour ago; a clock set back counts as no time passed).
    std::optional<std::string> consider(bool error_reports, const std::string& kind,
                                        const std::string& detail, std::uint64_t now_seconds);

  private:
    std::atomic<std::uint64_t> last_report_{0};
};

}  // namespace tovimar::app::services
