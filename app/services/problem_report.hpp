// Problem reports: one plain-text document (a header line, the diagnostics rows, an optional
// description of the problem and the newest log lines, with private data taken out) uploaded to
// the maker's report service, which answers with a short id ("TK-" and six characters) the user
// can quote. The kinds are "manual" (the diagnostics view's upload button), "crash" (the previous
// run crashed) and "failure" (a cast failed).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/deployment/deployment.hpp"
#include "app/services/curl_post.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

using DiagnosticsRow = std::pair<std::string, std::string>;  // label, value
using LogLine = std::function<void(const std::string&)>;

// The whole report is held to this many bytes (the log tail gets what the summary leaves).
inline constexpr std::size_t kReportBudget = 400000;

// "Tovimar Desktop problem report, <time>", the rows, and the problem text under its title.
std::string report_summary(const std::string& time_text, const std::vector<DiagnosticsRow>& rows,
                           const std::string& kind, const std::optional<std::string>& problem);

// The redacted summary, the log section title and the redacted newest log lines that fit.
std::string build_report_body(const std::string& summary, const std::vector<std::string>& lines,
                              const std::string& home);

// True for "TK-" followed by six characters of 0-9 and A-Z.
bool is_report_id(const std::string& text);

// POSTs the body to /api/reports; the id from a 201 answer, else the error.
Result<std::string, SubmitError> submit_report(const Deployment& where, const std::string& body,
                                               const std::string& version, const std::string& kind,
                                               const std::filesystem::path& work_folder,
                                               const StopSignal* stop = nullptr);

// "too many" for status 429, "HTTP N" for another status, the transport's own text otherwise.
std::string submit_error_text(const SubmitError& error);

// Everything a report needs from the application, gathered by the caller.
struct ReportInputs {
    Deployment where;
    std::vector<DiagnosticsRow> rows;
    std::filesystem::path log_folder;
    std::filesystem::path work_folder;  // the local folder's "report"
    std::string home;                   // home_dir()
    LogLine log;                        // the application's log
    const StopSignal* stop = nullptr;   // the program is ending: the upload is given up
};

// Builds, uploads and logs one report: the id, or the error text the page shows.
Result<std::string, std::string> send_problem_report(const ReportInputs& inputs,
                                                     const std::string& kind,
                                                     const std::optional<std::string>& problem);

}  // namespace tovimar::app::services
