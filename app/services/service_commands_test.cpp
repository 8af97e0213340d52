// The service commands through the application's router, with the web service double standing in
// for the maker's service and real curl.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/service_setup.hpp"
#include "app/services/services_test_support.hpp"
#include "app/services/update_failure.hpp"
#include "app/services/usage_store.hpp"
#include "core/sender/engine_thread.hpp"

namespace tovimar::app {
namespace {

using services::testing::names_in;
using services::testing::read_file;
using services::testing::ScopedEnv;
using services::testing::TempFolder;
using services::testing::write_file;
using test_web_service::Listener;
using test_web_service::reply;
using test_web_service::WebService;

// The double for the whole program: deployment() reads its addresses once, so they are set
// before the first test.
class DoubleEnvironment : public ::testing::Environment {
  public:
    // Every variable the double lists is exported with overwrite on, so an inherited value of the
    // same name cannot send the program's requests somewhere else.
    void SetUp() override {
        service = std::make_unique<WebService>(folder.path());
        for (const auto& [name, value] : service->environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // The double is dropped only after the last test has run, while its folder still exists.
    void TearDown() override { service.reset(); }
    // Declared before the double, so the folder is destroyed after it (members go in reverse
    // order).
    TempFolder folder;
    std::unique_ptr<WebService> service;
};

// gtest owns the registered environment and runs its SetUp before any test; the kept pointer lets
// the fixtures reach the double.
DoubleEnvironment* double_environment =
    static_cast<DoubleEnvironment*>(::testing::AddGlobalTestEnvironment(new DoubleEnvironment));

// A shell with no window or tray: every call is a no-op, except that main-thread work runs at once
// on the calling thread and quits are counted.
class QuietShell : public ShellPort {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    // Running the work inline makes add_main commands answer without an event loop.
    void post_to_main(std::function<void()> work) override { work(); }
    void show_main_window() override {}
    bool main_window_exists() override { return true; }
    bool main_window_visible() override { return true; }
    bool main_window_minimised() override { return false; }
    void minimise_main_window() override {}
    bool has_tray() override { return false; }
    void refresh_tray() override {}
    void relabel_tray(TrayLanguage) override {}
    // The counter is atomic so a quit from any thread can be counted.
    void quit(int) override { ++quits; }
    std::atomic<int> quits{0};
};

class ServiceCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Requests from earlier tests are cleared, so reports() and the request counts see only
        // this test's own requests.
        web().clear_requests();
        app = make_app_context(app_folders_under(root.path()), std::make_shared<QuietShell>());
        // An empty probe result is what makes a problem report say "Encoders that open here:
        // none".
        app->engine.probe_encoders = [] { return std::vector<Backend>{}; };
        // Only the commands are registered; tests that need the hooks or the uploader call
        // start_services themselves.
        register_service_commands(router, app);
    }
    void TearDown() override {
        // Router tasks are waited for first, so no command is still running when the uploader and
        // the detached-child reaping are stopped.
        router.wait_idle();
        stop_services();
    }
    WebService& web() { return *double_environment->service; }
    // The callback holds the promise by reference, so this frame must outlive it; get() blocks
    // until the answer has been set.
    CommandAnswer call(const std::string& name, const Json& args = Json::object()) {
        std::promise<CommandAnswer> answer;
        router.invoke(name, args, [&](CommandAnswer a) { answer.set_value(std::move(a)); });
        return answer.get_future().get();
    }
    // Keeps only report uploads and leaves out statistics and deletion requests.
    std::vector<test_web_service::Request> reports() {
        std::vector<test_web_service::Request> out;
        for (auto& request : web().requests()) {
            if (request.path == "/api/reports") {
                out.push_back(request);
            }
        }
        return out;
    }
    // Puts a crash in the pending slot under its mutex, the way take_crash_and_install_hook's
    // result is stored.
    void set_pending(const std::string& text, const std::string& kind) {
        std::lock_guard lock(app->pending_crash.mutex);
        app->pending_crash.report = PendingCrashReport{text, kind};
    }

    TempFolder root;
    // HOME points at root, which is declared first so that its folder exists; USERPROFILE is
    // cleared, so the application's folders resolve under root.
    ScopedEnv home{"HOME", root.path().string()};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    CommandRouter router;
    AppHandle app;
};

TEST_F(ServiceCommandsTest, WithNothingPendingTheCrashCommandsAnswerPlainly) {
    EXPECT_EQ(call("crash_pending").value(), Json(nullptr));
    EXPECT_EQ(call("send_crash_report").error(), "nothing to report");
    EXPECT_EQ(call("dismiss_crash").value(), Json(nullptr));
    EXPECT_TRUE(reports().empty());
}

TEST_F(ServiceCommandsTest, AFailedUpdatesReasonIsToldOnce) {
    const auto update = *app->folders.local / "update";
    EXPECT_EQ(call("update_failure").value(), Json(nullptr));
    services::record_update_failure(update,
                                    "the new version does not start: it ended with exit code 3");
    // The reason is answered once and then deleted, so the next call answers null and the update
    // folder is left empty.
    EXPECT_EQ(call("update_failure").value(),
              Json("the new version does not start: it ended with exit code 3"));
    EXPECT_EQ(call("update_failure").value(), Json(nullptr));
    EXPECT_TRUE(names_in(update).empty());
    // A name from a hostile archive, with bytes that are not UTF-8: told, never a broken answer.
    services::record_update_failure(update, "the archive holds a link: tovimar-desktop/\xff\n");
    // The invalid byte becomes the replacement character EF BF BD and the trailing newline is
    // dropped.
    EXPECT_EQ(call("update_failure").value(),
              Json("the archive holds a link: tovimar-desktop/\xEF\xBF\xBD"));
    // Something else in its place is not read.
    std::filesystem::create_directories(update / services::kUpdateFailureName);
    EXPECT_EQ(call("update_failure").value(), Json(nullptr));
}

TEST_F(ServiceCommandsTest, APendingCrashIsSentOnceAndAFailedSendKeepsIt) {
    set_pending(services::kUnfinishedCastText, "unfinished");
    EXPECT_EQ(call("crash_pending").value(), Json("unfinished"));

    // The 429 surfaces as "too many" and the report stays pending; the unscripted second send
    // succeeds and clears it, so two requests reach the double.
    web().script_once(Listener::Primary, "POST", "/api/reports", reply(429));
    EXPECT_EQ(call("send_crash_report").error(), "too many");
    EXPECT_EQ(call("crash_pending").value(), Json("unfinished"));

    const auto id = call("send_crash_report");
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->get<std::string>().starts_with("TK-"));
    EXPECT_EQ(call("crash_pending").value(), Json(nullptr));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("X-Tovimar-Report"), "crash");
    // The crash text sits in the body under its own heading line.
    EXPECT_NE(sent[1].body.find(std::string("\n== The crash ==\n") + services::kUnfinishedCastText +
                                "\n"),
              std::string::npos);
    const std::string log = read_file(*app->folders.logs / "tovimar-desktop.log");
    EXPECT_NE(log.find("problem report (crash) not uploaded: too many\n"), std::string::npos);
    EXPECT_NE(log.find("problem report (crash) uploaded: " + id->get<std::string>()),
              std::string::npos);
}

TEST_F(ServiceCommandsTest, TheStartUpSendAndTheUsersSendNeverBothGoOut) {
    set_pending("panic in thread main: boom\n", "panic");
    {
        // The settings are changed on a copy and written back under the mutex.
        auto settings = app->settings.copy();
        // start_services sends a pending crash only when error reports are on.
        settings.error_reports = true;
        std::lock_guard lock(app->settings.mutex);
        app->settings.settings = settings;
    }
    auto slow = reply(201, R"({"id":"TK-STARTS"})");
    // The 800 ms delay keeps the start-up send in flight while the user's send is made, so the
    // second waits and answers the first one's id.
    slow.delay = std::chrono::milliseconds(800);
    web().script_once(Listener::Primary, "POST", "/api/reports", slow);
    start_services(app);  // sends the pending report in the background
    // The user's call is made only once the start-up request has reached the double, so the two
    // overlap.
    ASSERT_TRUE(web().wait_for_requests(1, std::chrono::seconds(30)));
    const auto users = call("send_crash_report");
    ASSERT_TRUE(users) << users.error();
    EXPECT_EQ(users.value(), Json("TK-STARTS"));
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(call("crash_pending").value(), Json(nullptr));
}

TEST_F(ServiceCommandsTest, UploadReportSendsTheRedactedLogTail) {
    // The log holds an address, a quoted receiver name and a path under HOME, and each must come
    // out redacted as <ip>, <name> and ~.
    write_file(*app->folders.logs / "tovimar-desktop.log",
               "2026-01-01 00:00:00Z start: 192.168.1.9:7000 monitor 30fps 8Mbit/s auto 0\n"
               "2026-01-01 00:00:02Z status: casting, receiver: \"Ann's TV\" at " +
                   root.path().string() + "/x\n");
    const auto id = call("upload_report");
    ASSERT_TRUE(id) << id.error();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Tovimar-Report"), "manual");
    const std::string& body = sent[0].body;
    // No setting was changed, so this line shows the settings as a fresh application has them.
    EXPECT_NE(body.find("\nSettings: 30 fps, 8 Mbit/s, encoder auto, with sound, language auto\n"),
              std::string::npos);
    EXPECT_NE(body.find("\nEncoders that open here: none\n"), std::string::npos);
    EXPECT_TRUE(
        body.ends_with("start: <ip>:7000 monitor 30fps 8Mbit/s auto 0\n"
                       "2026-01-01 00:00:02Z status: casting, receiver: \"<name>\" at ~/x\n"))
        << body;
    // Since HOME is root, no full path to the test folder may survive anywhere in the body.
    EXPECT_EQ(body.find(root.path().string()), std::string::npos);
}

TEST_F(ServiceCommandsTest, DiagnosticsViewShowsTheRowsAsTheyAreAndTheLogRedacted) {
    // The version handed over here becomes the fourth row, labelled WebView.
    set_web_engine_version("2.44.3");
    write_file(*app->folders.logs / "tovimar-desktop.log", "seen 10.1.2.3\n");
    const auto view = call("diagnostics_view");
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->at("info").size(), 7u);
    EXPECT_EQ(view->at("info")[0], Json::array({"Tovimar Desktop", "0.1.8"}));
    EXPECT_EQ(view->at("info")[3], Json::array({"WebView", "2.44.3"}));
    EXPECT_EQ(view->at("info")[6], Json::array({"Paired receivers", "0"}));
    // The log's address is redacted and its trailing newline is dropped.
    EXPECT_EQ(view->at("log"), Json("seen <ip>"));
}

TEST_F(ServiceCommandsTest, ArgumentsAndRefusalsUseTheShellsTexts) {
    EXPECT_EQ(call("open_release").error(), "command open_release missing required key url");
    // A url of the wrong type gives an error text that starts with the key named in backquotes.
    EXPECT_EQ(call("open_release", Json{{"url", 7}}).error().find("invalid args `url`"), 0u);
    EXPECT_EQ(call("open_release", Json{{"url", "https://evil.example/"}}).error(),
              "not a page of this project");
    EXPECT_EQ(call("install_update").error(),
              "command install_update missing required key version");
    // This test program is no per-user installation.
    EXPECT_EQ(call("install_update", Json{{"version", "0.1.9"}}).error(), "manual");
}

TEST_F(ServiceCommandsTest, TheHooksCountReportAndDelete) {
    {
        std::lock_guard lock(app->settings.mutex);
        // Both switches are on before start_services, which then creates the usage id that the
        // deletion later sends.
        app->settings.settings.usage_stats = true;
        app->settings.settings.error_reports = true;
    }
    // Hour-long timings keep the uploader from running a pass, so the only requests are the
    // failure report and the deletion.
    start_services(app, ServiceTimings{std::chrono::hours(1), std::chrono::hours(1)});
    const auto data = *app->folders.app_data;
    const auto id = services::usage_id_of(services::load_usage(data));
    ASSERT_TRUE(id);
    app->services.count_usage("cast.screen");
    app->services.count_usage("cast.screen");
    // Two counts of the same word on the same day add up to 2 under the first day's entry.
    EXPECT_EQ(services::load_usage(data)["days"].begin()->at("cast.screen"), 2);

    app->services.maybe_report_failure("network", "lost");  // not ours: no report
    app->services.maybe_report_failure("encoder", "the encoder stopped");
    app->services.maybe_report_failure("encoder", "again");  // within the hour: none
    app->services.usage_stats_changed(true, false);
    // Two requests: the encoder failure report and the deletion of the statistics.
    ASSERT_TRUE(web().wait_for_requests(2, std::chrono::seconds(60)));
    router.wait_idle();
    int failure_reports = 0;
    int deletions = 0;
    // Both run on threads of their own; wait until each has logged its outcome.
    for (int i = 0; i < 600; ++i) {
        const std::string log = read_file(*app->folders.logs / "tovimar-desktop.log");
        if (log.find("problem report (failure) uploaded") != std::string::npos &&
            log.find("usage statistics deleted on the website") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& request : web().requests()) {
        if (request.path == "/api/reports") {
            ++failure_reports;
            EXPECT_NE(request.body.find("A cast failed: encoder (the encoder stopped)"),
                      std::string::npos);
        } else if (request.path == "/api/stats/delete") {
            ++deletions;
            EXPECT_EQ(request.body, R"({"id":")" + *id + R"("})");
        }
    }
    EXPECT_EQ(failure_reports, 1);
    EXPECT_EQ(deletions, 1);
    // After the deletion, the usage file is gone and no deletion is left owed.
    EXPECT_FALSE(std::filesystem::exists(data / "usage.json"));
    EXPECT_TRUE(services::pending_usage_deletions(data).empty());
}

// Without a home folder the application's folders cannot be found: the statistics switched on in
// the settings then make no files anywhere, in the current folder least of all.
TEST_F(ServiceCommandsTest, WithoutTheFoldersNothingLandsInTheCurrentFolder) {
    // Default folders are all unknown, so the application has nowhere of its own to write.
    const AppHandle homeless = make_app_context(AppFolders{}, std::make_shared<QuietShell>());
    {
        std::lock_guard lock(homeless->settings.mutex);
        homeless->settings.settings.usage_stats = true;
    }
    TempFolder current;
    const std::filesystem::path previous = std::filesystem::current_path();
    // An empty temporary folder becomes the current folder, so any relative write would show up in
    // it.
    std::filesystem::current_path(current.path());
    // A 0 ms first pass makes the uploader run a pass during the test.
    start_services(homeless, ServiceTimings{std::chrono::milliseconds(0), std::chrono::hours(1)});
    homeless->services.count_usage("cast.screen");
    homeless->services.usage_stats_changed(true, false);
    homeless->services.usage_stats_changed(false, true);
    // Everything is stopped and joined before the previous folder is restored, so a late write
    // from a background thread would still land in `current`.
    stop_services();
    homeless->background.join_all();
    std::filesystem::current_path(previous);
    EXPECT_EQ(services::testing::names_in(current.path()), std::vector<std::string>{});
}

TEST(CrashHookSetup, AnEngineThreadsCrashIsRecordedWhileTheProgramGoesOn) {
    TempFolder folder;
    // The marker left from a previous run makes the pending crash come back as "unfinished".
    write_file(folder.path() / "casting.marker", "");
    const auto pending = take_crash_and_install_hook(folder.path());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, "unfinished");
    // A thread named like an engine thread throws inside run_guarded; the recorder writes its
    // crash to crash.txt and the thread ends without ending the program.
    std::thread([] {
        name_this_thread("tovimar-cast");
        run_guarded("tovimar-cast", [] { throw std::runtime_error("a broken promise"); });
    }).join();
    const std::string text = read_file(folder.path() / "crash.txt");
    EXPECT_TRUE(text.starts_with(
        "panic in thread tovimar-cast: thread 'tovimar-cast' stopped: a broken promise\n"))
        << text;
    // Clearing the recorder keeps crashes in later tests from being written into this test's
    // folder.
    set_engine_crash_recorder(nullptr);
}

}  // namespace
}  // namespace tovimar::app
