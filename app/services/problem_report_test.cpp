// Problem reports: the body's parts and budget, and the upload against the web service double.
#include "app/services/problem_report.hpp"

#include <gtest/gtest.h>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using test_web_service::Answer;
using test_web_service::Listener;

// The version row matches the X-Tovimar-Version value the upload test expects, and both rows show
// up in the uploaded body.
const std::vector<DiagnosticsRow> kRows = {{"Tovimar Desktop", "0.1.8"}, {"System", "Linux"}};

TEST(ReportSummary, HasTheTitleRowsAndProblemSection) {
    // Without a problem there is no section: the summary ends right after the last row.
    EXPECT_EQ(report_summary("2026-01-02 03:04:05Z", kRows, "manual", std::nullopt),
              "Tovimar Desktop problem report, 2026-01-02 03:04:05Z\n"
              "Tovimar Desktop: 0.1.8\nSystem: Linux\n");
    // Empty rows and the crash title; the trailing blank lines are trimmed but the leading spaces
    // stay.
    EXPECT_EQ(report_summary("T", {}, "crash", "  panic\n\n\n"),
              "Tovimar Desktop problem report, T\n\n== The crash ==\n  panic\n");
    EXPECT_EQ(
        report_summary("T", {}, "failure", "A cast failed: capture (x)"),
        "Tovimar Desktop problem report, T\n\n== What happened ==\nA cast failed: capture (x)\n");
}

TEST(BuildReportBody, FitsTheNewestWholeLinesAndRedactsBothParts) {
    // The summary itself contains the home path, which must come out as "~".
    const std::string summary = "Tovimar Desktop problem report, T\nHome: /home/ann\n";
    // With no log lines the tail is empty, so the body ends with the title and one line feed.
    EXPECT_EQ(build_report_body(summary, {}, "/home/ann"),
              "Tovimar Desktop problem report, T\nHome: ~\n\n== Log (oldest first) ==\n\n");
    // 5,000 lines of 99 bytes (100 with the line feed) are more than the budget.
    std::vector<std::string> lines;
    // Each line is a 6-byte "%05d " prefix plus 93 bytes: 99 bytes, or 100 with its line feed, so
    // 5,000 lines are 500,000 bytes.
    for (int i = 0; i < 5000; ++i) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%05d ", i);
        lines.push_back(prefix + std::string(93, 'x'));
    }
    const std::string body = build_report_body(summary, lines, "/home/ann");
    const std::size_t redacted_summary =
        std::string("Tovimar Desktop problem report, T\nHome: ~\n").size();
    const std::size_t budget = kReportBudget - redacted_summary - 64;
    const std::size_t kept = budget / 100;
    // The oldest line kept must follow the section title directly, which shows no partial line was
    // added.
    EXPECT_NE(body.find("\n== Log (oldest first) ==\n" + lines[5000 - kept].substr(0, 6)),
              std::string::npos);
    EXPECT_TRUE(body.ends_with(lines.back() + "\n"));
    // Checks that the whole body, redaction included, stays within the budget.
    EXPECT_LE(body.size(), kReportBudget);
}

TEST(ReportId, HasItsExactForm) {
    EXPECT_TRUE(is_report_id("TK-00AB12"));
    // In order: lower-case characters, too short, too long, lower-case prefix, wrong separator,
    // empty.
    for (const char* bad : {"TK-00ab12", "TK-00AB1", "TK-00AB123", "tk-00AB12", "TK_00AB12", ""}) {
        EXPECT_FALSE(is_report_id(bad)) << bad;
    }
}

// Each test gets its own service double, a temporary folder and a list that collects the log
// callback's lines.
class ReportUploadTest : public ::testing::Test {
  protected:
    testing::ServiceDouble web;
    testing::TempFolder folder;
    std::vector<std::string> logged;

    ReportInputs inputs() {
        // No log folder exists unless a test writes one; read_log_lines skips missing files, so
        // the log section is then empty.
        return ReportInputs{
            .where = web.where(),
            .rows = kRows,
            .log_folder = folder.path() / "logs",
            .work_folder = folder.path() / "report",
            .home = "/home/ann",
            .log = [this](const std::string& line) { logged.push_back(line); },
        };
    }
    void answer(int status, std::string body) {
        web.service().script_once(Listener::Primary, "POST", "/api/reports",
                                  test_web_service::reply(status, std::move(body)));
    }
};

TEST_F(ReportUploadTest, UploadsWithTheThreeHeadersAndLogsTheId) {
    // The log holds an IPv4 address, a receiver name and the home path; each must be redacted in
    // the uploaded body.
    testing::write_file(folder.path() / "logs" / "tovimar-desktop.log",
                        "2026-01-01 00:00:00Z start: 192.168.1.9:7000 monitor 30fps\n"
                        "2026-01-01 00:00:01Z casting, receiver: \"Ann's TV\" at /home/ann\n");
    answer(201, R"({"id":"TK-00AB12"})");
    auto id = send_problem_report(inputs(), "manual", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "TK-00AB12");
    // Exactly one log line is expected: the success line with the id.
    EXPECT_EQ(logged, std::vector<std::string>{"problem report (manual) uploaded: TK-00AB12"});
    const auto requests = web.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> ours;
    // Only the application's own headers are collected, in the order sent; curl's own headers are
    // ignored.
    for (const auto& [name, value] : requests[0].headers) {
        if (name.starts_with("X-Tovimar")) {
            ours.push_back(name + ": " + value);
        }
    }
    // The version header expects app_version() to be "0.1.8".
    EXPECT_EQ(ours,
              (std::vector<std::string>{"X-Tovimar-Version: 0.1.8", "X-Tovimar-Report: manual",
                                        "X-Tovimar-App: desktop"}));
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
    const std::string& body = requests[0].body;
    EXPECT_TRUE(body.starts_with("Tovimar Desktop problem report, ")) << body;
    // With no problem text, the rows run straight into the log section.
    EXPECT_NE(body.find("\nTovimar Desktop: 0.1.8\nSystem: Linux\n\n== Log (oldest first) ==\n"),
              std::string::npos)
        << body;
    // The address becomes "<ip>" with ":7000" kept, the quoted name becomes "<name>" and the home
    // becomes "~".
    EXPECT_TRUE(
        body.ends_with("start: <ip>:7000 monitor 30fps\n"
                       "2026-01-01 00:00:01Z casting, receiver: \"<name>\" at ~\n"))
        << body;
}

TEST_F(ReportUploadTest, RefusalsBecomeTheirTexts) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    };
    // A 200 is refused even with a good id. A 201 whose id is lower-case, numeric, not JSON at
    // all, or under "ID" all end as "unreadable answer".
    const Case cases[] = {
        {429, "slow down", "too many"},
        {500, "", "HTTP 500"},
        {200, R"({"id":"TK-00AB12"})", "HTTP 200"},
        {201, R"({"id":"tk-00ab12"})", "unreadable answer"},
        {201, R"({"id":12})", "unreadable answer"},
        {201, "TK-00AB12", "unreadable answer"},
        {201, R"({"ID":"TK-00AB12"})", "unreadable answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared so that each case's check sees only its own log line.
        logged.clear();
        answer(c.status, c.body);
        auto id = send_problem_report(inputs(), "failure", "A cast failed: capture (x)");
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.text);
        EXPECT_EQ(logged, std::vector<std::string>{
                              std::string("problem report (failure) not uploaded: ") + c.text});
    }
}

}  // namespace
}  // namespace tovimar::app::services
