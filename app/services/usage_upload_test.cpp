// Usage upload passes and deletions against the web service double.
#include "app/services/usage_upload.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/services/services_test_support.hpp"
#include "app/services/usage_store.hpp"

namespace tovimar::app::services {
namespace {

using nlohmann::json;
using test_web_service::Listener;
using test_web_service::reply;
using testing::read_file;
using testing::write_file;

// All fixture keys and the seven-day cutoff are reckoned from this day number.
constexpr unsigned long long kToday = 20513;  // 2026-03-01

// Each test gets a fresh web service double, a temporary folder and a log capture; statistics and
// facts_read let a test steer and observe the pass.
class UsageUploadTest : public ::testing::Test {
  protected:
    testing::ServiceDouble web;
    testing::TempFolder folder;
    std::vector<std::string> logged;
    bool statistics = true;
    int facts_read = 0;

    // Points a pass at the double and the temporary folder; facts counts its calls and lists "qsv"
    // so the body's filtering can be checked.
    UsagePassInputs inputs() {
        return UsagePassInputs{
            .where = web.where(),
            .data_folder = folder.path() / "data",
            .work_folder = folder.path() / "local" / "usage",
            .statistics_on = [this] { return statistics; },
            .facts =
                [this] {
                    ++facts_read;
                    UsageFacts facts;
                    facts.lang = "zh";
                    facts.encoders = {"amf", "qsv", "x264"};
                    facts.screen = "1440p";
                    facts.os_version = "6.1.0";
                    return facts;
                },
            .log = [this](const std::string& line) { logged.push_back(line); },
            .today = kToday,
        };
    }
    // The usage file that upload_usage and the store read and write.
    std::filesystem::path file() const { return folder.path() / "data" / "usage.json"; }
    LogLine logged_line() {
        return [this](const std::string& line) { logged.push_back(line); };
    }
    // Keeps only upload requests, leaving out deletions.
    std::vector<test_web_service::Request> stats_requests() const {
        std::vector<test_web_service::Request> out;
        for (auto& request : const_cast<UsageUploadTest*>(this)->web.service().requests()) {
            if (request.path == "/api/stats") {
                out.push_back(request);
            }
        }
        return out;
    }
};

TEST_F(UsageUploadTest, SendsFinishedDaysInOrderAndDropsTheOld) {
    // The fixture covers each case: a day past the cutoff, a day exactly at it, a normal day, an
    // empty object, a non-object value and today.
    write_file(file(), R"({"id":"the-id","days":{
        "2026-02-19":{"fps.30":1},
        "2026-02-22":{"fps.60":2},
        "2026-02-26":{"sound.on":3},
        "2026-02-27":{},
        "2026-02-28":"odd",
        "2026-03-01":{"fps.30":9}}})");
    upload_usage(inputs());
    const auto sent = stats_requests();
    // Only the day at the cutoff and the normal day qualify; the older day is dropped, the empty
    // and odd values are skipped, and today is never sent.
    ASSERT_EQ(sent.size(), 2u);
    const json first = json::parse(sent[0].body);
    EXPECT_EQ(first["day"], "2026-02-22");
    EXPECT_EQ(json::parse(sent[1].body)["day"], "2026-02-26");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The session is compared with session_type() because it depends on the environment; the
    // encoders lose "qsv".
    EXPECT_EQ(first, json::parse(R"({"app":"0.1.8","arch":"x86_64","counts":{"fps.60":2},
        "day":"2026-02-22","encoders":["amf","x264"],"id":"the-id","lang":"zh","os":"linux",
        "osVersion":"6.1.0","platform":"desktop","screen":"1440p","session":")" +
                                 session_type() + R"(","settings":{"encoder":"auto",
        "errorReports":false,"language":"auto","updates":true}})"));
    // Thirteen top-level keys, so the body carries nothing beyond the expected fields.
    EXPECT_EQ(first.size(), 13u);
    EXPECT_EQ(sent[0].body, first.dump());  // compact, keys in byte order
    // Facts are read once for both days.
    EXPECT_EQ(facts_read, 1);
    // The old day, the sent days are gone; empty and odd days wait until they are old enough.
    EXPECT_EQ(json::parse(read_file(file()))["days"],
              json::parse(R"({"2026-02-27":{},"2026-02-28":"odd","2026-03-01":{"fps.30":9}})"));
    EXPECT_EQ(logged, (std::vector<std::string>{"usage statistics for 2026-02-22 sent",
                                                "usage statistics for 2026-02-26 sent"}));
}

TEST_F(UsageUploadTest, NothingDueWritesNothing) {
    // Only today has counts, so nothing is due.
    const std::string content = R"({"days":{"2026-03-01":{"fps.30":9}},"id":"x"})";
    write_file(file(), content);
    upload_usage(inputs());
    EXPECT_TRUE(stats_requests().empty());
    // Byte equality shows the file is not rewritten when no old day was removed.
    EXPECT_EQ(read_file(file()), content);
    EXPECT_EQ(facts_read, 0);
}

TEST_F(UsageUploadTest, AFailedDayEndsThePassWithItsOutcome) {
    write_file(file(), R"({"id":"x","days":{"2026-02-27":{"a":1},"2026-02-28":{"b":1}}})");
    // The double refuses only the first upload, so the pass must stop there and not try the second
    // day.
    web.service().script_once(Listener::Primary, "POST", "/api/stats", reply(500, "boom \"x\""));
    upload_usage(inputs());
    EXPECT_EQ(stats_requests().size(), 1u);
    EXPECT_EQ(logged,
              std::vector<std::string>{
                  "usage statistics for 2026-02-27 not sent: Ok((500, \"boom \\\"x\\\"\"))"});
    // Both days remain after the refusal.
    EXPECT_EQ(json::parse(read_file(file()))["days"].size(), 2u);

    logged.clear();
    testing::TempFolder empty;
    // An empty PATH leaves curl unable to start, which yields a network error logged in the same
    // line shape.
    testing::ScopedEnv path("PATH", empty.path().string());
    upload_usage(inputs());
    EXPECT_EQ(logged, std::vector<std::string>{
                          "usage statistics for 2026-02-27 not sent: Err(Network(\"curl: No such "
                          "file or directory\"))"});
}

TEST_F(UsageUploadTest, TurningStatisticsOffStopsAPassUnderWay) {
    write_file(file(), R"({"id":"x","days":{"2026-02-26":{"a":1},"2026-02-27":{"b":1}}})");
    UsagePassInputs pass = inputs();
    int asked = 0;
    // On when the pass starts and before its first day; off before the second.
    pass.statistics_on = [&asked] { return ++asked <= 2; };
    upload_usage(pass);
    EXPECT_EQ(stats_requests().size(), 1u);

    // A new id (statistics turned off and on again) stops it too.
    web.service().clear_requests();
    write_file(file(), R"({"id":"x","days":{"2026-02-26":{"a":1},"2026-02-27":{"b":1}}})");
    // Rewriting the file with a new id inside the setting check makes the first recheck see a
    // different id, so nothing is sent.
    pass.statistics_on = [this] {
        write_file(file(), R"({"id":"new","days":{}})");
        return true;
    };
    upload_usage(pass);
    EXPECT_TRUE(stats_requests().empty());
}

TEST_F(UsageUploadTest, ADeletionIsRetriedByLaterPassesUntilAccepted) {
    write_file(file(), R"({"id":"gone-id","days":{"2026-02-27":{"a":1}}})");
    // Switching statistics off returns the old id as a pending deletion; the refused request below
    // leaves it pending.
    const auto id = usage_stats_switched(folder.path() / "data", true, false);
    ASSERT_EQ(id, "gone-id");
    web.service().script_once(Listener::Primary, "POST", "/api/stats/delete", reply(503));
    EXPECT_FALSE(delete_usage_on_server(web.where(), folder.path() / "data", *id,
                                        folder.path() / "usage", logged_line()));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "deleting usage statistics failed: Ok((503, \"\"))");

    statistics = false;
    // With statistics off, the pass still retries the deletion but sends no days.
    upload_usage(inputs());
    const auto requests = web.service().requests();
    ASSERT_EQ(requests.size(), 2u);  // the refused deletion, then the retry
    EXPECT_EQ(requests[1].path, "/api/stats/delete");
    EXPECT_EQ(requests[1].body, R"({"id":"gone-id"})");
    EXPECT_EQ(logged.back(), "usage statistics deleted on the website");
    EXPECT_TRUE(pending_usage_deletions(folder.path() / "data").empty());
    EXPECT_TRUE(stats_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(UsageFacts, ScreenBucketsAndLanguages) {
    using Labels = std::optional<std::vector<std::string>>;
    // The tallest label decides the bucket.
    EXPECT_EQ(screen_bucket(Labels({"0: 1920x1080 60Hz", "1: 2560x1440 144Hz"})), "1440p");
    EXPECT_EQ(screen_bucket(Labels({"0: 3840x2160 60Hz"})), "2160p");
    EXPECT_EQ(screen_bucket(Labels({"0: 1280x720 60Hz"})), "720p");
    EXPECT_EQ(screen_bucket(Labels({"0: 1024x600 60Hz"})), "smaller");
    // A label with no "x" word has no height, and a missing list also gives "unknown".
    EXPECT_EQ(screen_bucket(Labels({"Screen"})), "unknown");
    EXPECT_EQ(screen_bucket(std::nullopt), "unknown");
    // The next word after the skipped one supplies the height.
    EXPECT_EQ(label_height("a 12x 1920x1080x3"), 1080u);  // "12x" has an empty piece
    EXPECT_EQ(label_height("1x99999999999"), std::nullopt);
    // Only a lowercase 'x' separates the pieces.
    EXPECT_EQ(label_height("1X2"), std::nullopt);
    EXPECT_EQ(usage_language("auto", true), "zh");
    EXPECT_EQ(usage_language("en", true), "en");
    EXPECT_EQ(usage_language("zh", false), "zh");
}

TEST(UsageUploaderThread, RunsPassesUntilStopped) {
    std::atomic<int> passes{0};
    {
        UsageUploader uploader([&](const StopSignal&) { ++passes; }, std::chrono::milliseconds(1),
                               std::chrono::milliseconds(1));
        // Spins until three passes have run with the 1 ms delays; leaving the block runs the
        // destructor, which stops and joins the thread.
        while (passes < 3) {
            std::this_thread::yield();
        }
    }
    const int after_stop = passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No pass runs after the join, so the count stays unchanged.
    EXPECT_EQ(passes, after_stop);
}

}  // namespace
}  // namespace tovimar::app::services
