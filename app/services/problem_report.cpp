/*
 * Builds a plain-text problem report and uploads it. report_summary writes the header line, the
 * rows and an optional problem section. build_report_body redacts that summary, spends what is
 * left of kReportBudget on the newest log lines and redacts those too. submit_report posts the
 * body and accepts only a 201 answer whose JSON "id" passes is_report_id. send_problem_report
 * chains these steps, turns a failure into short text through submit_error_text, and logs either
 * outcome when a log callback is set.
 */
#include "app/services/problem_report.hpp"

#include <nlohmann/json.hpp>

#include "app/services/redaction.hpp"
#include "app/services/text.hpp"

namespace tovimar::app::services {

std::string report_summary(const std::string& time_text, const std::vector<DiagnosticsRow>& rows,
                           const std::string& kind, const std::optional<std::string>& problem) {
    std::string summary = "Tovimar Desktop problem report, " + time_text + "\n";
    for (const auto& [label, value] : rows) {
        summary += label + ": " + value + "\n";
    }
    if (problem) {
        summary += "\n== ";
        // Any kind other than "crash", such as "manual" or "failure", gets the "What happened"
        // title.
        summary += kind == "crash" ? "The crash" : "What happened";
        // trim_white_end drops only trailing whitespace, so "  panic\n\n\n" becomes "  panic" with
        // its leading spaces kept, and the section then ends with exactly one line feed.
        summary += " ==\n" + trim_white_end(*problem) + "\n";
    }
    return summary;
}

std::string build_report_body(const std::string& summary, const std::vector<std::string>& lines,
                              const std::string& home) {
    const std::string redacted = redact_private(summary, home);
    // 64 bytes are held back for the log section title and the line feeds added around the tail.
    const std::size_t used = redacted.size() + 64;
    // When the redacted summary alone fills the budget, the log gets nothing instead of the
    // unsigned subtraction wrapping. Example: a 399,950-byte summary gives used = 400,014, which
    // is over 400,000, so budget = 0.
    const std::size_t budget = used > kReportBudget ? 0 : kReportBudget - used;
    // log_tail cuts by the byte sizes of the unredacted lines; redaction runs on the tail after it
    // has been chosen.
    return redacted + "\n== Log (oldest first) ==\n" +
           redact_private(log_tail(lines, budget), home) + "\n";
}

bool is_report_id(const std::string& text) {
    // Example: "TK-00AB12" is 9 bytes and has the prefix, so only indexes 3 to 8 are left to
    // check.
    if (text.size() != 9 || !text.starts_with("TK-")) {
        return false;
    }
    for (std::size_t i = 3; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

Result<std::string, SubmitError> submit_report(const Deployment& where, const std::string& body,
                                               const std::string& version, const std::string& kind,
                                               const std::filesystem::path& work_folder,
                                               const StopSignal* stop) {
    auto reply = post_via_curl(
        where, "/api/reports", "text/plain; charset=utf-8",
        {"X-Tovimar-Version: " + version, "X-Tovimar-Report: " + kind, "X-Tovimar-App: desktop"},
        body, work_folder, stop);
    if (!reply) {
        return unexpected(std::move(reply).error());
    }
    // Only 201 counts; a 200 with a well-formed id is still refused as "HTTP 200".
    if (reply->status != 201) {
        return unexpected(SubmitError::status_of(reply->status));
    }
    // With exceptions off, text that is not JSON parses to a discarded value rather than throwing,
    // so it fails is_object and ends as "unreadable answer".
    const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (answer.is_object()) {
        const auto id = answer.find("id");
        // The key is matched case-sensitively, so "ID" is not found. A non-string id or one of the
        // wrong form is treated the same as a missing one.
        if (id != answer.end() && id->is_string() && is_report_id(id->get<std::string>())) {
            return id->get<std::string>();
        }
    }
    return unexpected(SubmitError::network("unreadable answer"));
}

std::string submit_error_text(const SubmitError& error) {
    if (error.kind == SubmitError::Kind::Network) {
        return error.text;
    }
    // Only a network failure carries its own text; every status error becomes one of these two
    // forms.
    if (error.status == 429) {
        return "too many";
    }
    return "HTTP " + std::to_string(error.status);
}

Result<std::string, std::string> send_problem_report(const ReportInputs& inputs,
                                                     const std::string& kind,
                                                     const std::optional<std::string>& problem) {
    const std::string summary = report_summary(utc_time_now(), inputs.rows, kind, problem);
    const std::string body =
        build_report_body(summary, read_log_lines(inputs.log_folder), inputs.home);
    // The body is built and redacted before the upload starts; a requested stop is passed through
    // to the transport.
    auto id = submit_report(inputs.where, body, std::string(app_version()), kind,
                            inputs.work_folder, inputs.stop);
    if (id) {
        if (inputs.log) {
            inputs.log("problem report (" + kind + ") uploaded: " + id.value());
        }
        return id.value();
    }
    const std::string text = submit_error_text(id.error());
    if (inputs.log) {
        inputs.log("problem report (" + kind + ") not uploaded: " + text);
    }
    return unexpected(text);
}

}  // namespace tovimar::app::services
