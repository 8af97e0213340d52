// The services when the program ends: a stop during a slow request (a usage day, a deletion, a
// report, an update download) gives the request up at once, with the curl child ended and reaped,
// tries no other address, and leaves what was not sent for a later pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/services/curl_post.hpp"
#include "app/services/program_run.hpp"
#include "app/services/services_test_support.hpp"
#include "app/services/update_download.hpp"
#include "app/services/usage_store.hpp"
#include "app/services/usage_upload.hpp"

namespace tovimar::app::services {
namespace {

using test_web_service::Answer;
using test_web_service::Listener;
using test_web_service::reply;
using testing::write_file;

// The double waits this long before it answers: far longer than any run of the test.
constexpr auto kNeverInTime = std::chrono::minutes(10);
// A stopped request must have ended well before this; the product's own bound is 2 x 90 s.
constexpr auto kGenerous = std::chrono::seconds(60);
// After a stop that failed: how long the children are ended before the test program gives up, and
// how often they are looked for meanwhile. The whole stays under the test's own time limit.
constexpr auto kEndingChildren = std::chrono::seconds(20);
constexpr auto kChildLook = std::chrono::milliseconds(100);
constexpr unsigned long long kToday = 20513;  // 2026-03-01

Answer slow(int status = 200) {
    Answer answer = reply(status, "{}");
    answer.delay = kNeverInTime;
    return answer;
}

// /proc/PID/stat of a process, or nothing when it went away meanwhile.
std::string proc_stat(const std::string& pid) {
    std::string text;
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text.assign(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The programs named `name` that this process started and that are still there (zombies too).
std::vector<int> children_named(const std::string& name) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = proc_stat(pid);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string comm = stat.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == ::getpid() && comm == name) {
            found.push_back(std::stoi(pid));
        }
    }
    return found;
}

// What work that a stop should end returned. A stop that fails leaves the work waiting on its child
// (curl on the double's ten minutes, or sleep): the test then fails, and the children named `child`
// are ended until the work returns, so that the test ends instead of hanging. Work that does not
// return even then would outlive the state it uses, so the test program ends with the reason.
template <class Outcome>
Outcome ended_after_stop(std::future<Outcome>& running, const std::string& child) {
    if (running.wait_for(kGenerous) != std::future_status::ready) {
        ADD_FAILURE() << "the stop did not end the work within " << kGenerous.count() << " s";
        const auto give_up = std::chrono::steady_clock::now() + kEndingChildren;
        while (running.wait_for(kChildLook) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::fprintf(stderr, "the work did not end even with its %s children ended\n",
                             child.c_str());
                std::_Exit(EXIT_FAILURE);
            }
            for (const int pid : children_named(child)) {
                ::kill(pid, SIGKILL);
            }
        }
    }
    return running.get();
}

class ServiceStop : public ::testing::Test {
  protected:
    testing::ServiceDouble web;
    testing::TempFolder folder;
    StopSignal stop;
    std::vector<std::string> logged;

    std::filesystem::path data() const { return folder.path() / "data"; }
    std::filesystem::path work() const { return folder.path() / "local" / "usage"; }
    std::size_t requests_to(Listener listener) {
        std::size_t count = 0;
        for (const auto& request : web.service().requests()) {
            count += request.listener == listener ? 1 : 0;
        }
        return count;
    }
    // A usage pass against the double that the fixture's `stop` ends, logging into `logged`.
    UsagePassInputs usage_pass(bool statistics_on) {
        return UsagePassInputs{
            .where = web.where(),
            .data_folder = data(),
            .work_folder = work(),
            .statistics_on = [statistics_on] { return statistics_on; },
            .facts = [] { return UsageFacts{}; },
            .log = [this](const std::string& line) { logged.push_back(line); },
            .today = kToday,
            .stop = &stop,
        };
    }
    // Runs `work` on a thread, stops once the double has the request, and waits for the end.
    template <class Work>
    auto stopped_while_waiting(Work work) {
        auto running = std::async(std::launch::async, work);
        EXPECT_TRUE(web.service().wait_for_requests(1, kGenerous));
        EXPECT_FALSE(children_named("curl").empty()) << "the request is under way";
        stop.request();
        return ended_after_stop(running, "curl");
    }
};

TEST_F(ServiceStop, APostUnderWayIsGivenUpAndTheFallbackNeverAsked) {
    web.service().script(Listener::Primary, "POST", "/api/reports", slow(201));
    const auto outcome = stopped_while_waiting([&] {
        return post_via_curl(web.where(), "/api/reports", "text/plain", {}, "body", work(), &stop);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(debug_text(outcome), R"(Err(Network("the application is closing")))");
    EXPECT_TRUE(children_named("curl").empty());
    EXPECT_EQ(requests_to(Listener::Fallback), 0u);
    EXPECT_TRUE(testing::names_in(work()).empty()) << "the body file is gone";

    // Once stopped, nothing more is started.
    const auto later =
        post_via_curl(web.where(), "/api/reports", "text/plain", {}, "b", work(), &stop);
    EXPECT_FALSE(later);
    EXPECT_EQ(web.service().requests().size(), 1u);
}

TEST_F(ServiceStop, AStopDuringAUsageDayEndsThePassAndKeepsTheDays) {
    write_file(data() / "usage.json",
               R"({"id":"the-id","days":{"2026-02-26":{"a":1},"2026-02-27":{"b":2}}})");
    web.service().script(Listener::Primary, "POST", "/api/stats", slow());
    const UsagePassInputs inputs = usage_pass(true);
    stopped_while_waiting([&] { upload_usage(inputs); });
    EXPECT_TRUE(children_named("curl").empty());
    EXPECT_EQ(web.service().requests().size(), 1u) << "no further day, no fallback";
    const auto days = load_usage(data())["days"];
    EXPECT_TRUE(days.contains("2026-02-26") && days.contains("2026-02-27")) << days.dump();
    for (const auto& line : logged) {
        EXPECT_FALSE(line.ends_with(" sent")) << line;
    }
}

TEST_F(ServiceStop, AStopDuringTheDeletionRetryKeepsItOwed) {
    write_file(data() / "usage.json", R"({"id":"gone-id","days":{}})");
    ASSERT_EQ(usage_stats_switched(data(), true, false), "gone-id");
    web.service().script(Listener::Primary, "POST", "/api/stats/delete", slow());
    const UsagePassInputs inputs = usage_pass(false);
    stopped_while_waiting([&] { upload_usage(inputs); });
    EXPECT_TRUE(children_named("curl").empty());
    EXPECT_EQ(web.service().requests().size(), 1u);
    EXPECT_EQ(pending_usage_deletions(data()), std::vector<std::string>{"gone-id"});
}

// The uploader's own stop reaches the pass under way: stopping does not wait for the answer.
TEST_F(ServiceStop, StoppingTheUploaderEndsThePassUnderWay) {
    write_file(data() / "usage.json", R"({"id":"the-id","days":{"2026-02-26":{"a":1}}})");
    web.service().script(Listener::Primary, "POST", "/api/stats", slow());
    auto uploader = std::make_unique<UsageUploader>(
        [&](const StopSignal& uploader_stop) {
            upload_usage(UsagePassInputs{
                .where = web.where(),
                .data_folder = data(),
                .work_folder = work(),
                .statistics_on = [] { return true; },
                .facts = [] { return UsageFacts{}; },
                .log = nullptr,
                .today = kToday,
                .stop = &uploader_stop,
            });
        },
        std::chrono::milliseconds(1), std::chrono::hours(1));
    EXPECT_TRUE(web.service().wait_for_requests(1, kGenerous));
    auto stopping = std::async(std::launch::async, [&] { uploader.reset(); });
    ended_after_stop(stopping, "curl");
    EXPECT_TRUE(children_named("curl").empty());
}

TEST_F(ServiceStop, AStopDuringTheUpdateDownloadLeavesNoFile) {
    const std::string name = installer_name("0.1.9", false);
    web.service().publish_installer("0.1.9", name, std::string(1000, 'u'));
    Answer held = reply(200, std::string(1000, 'u'));
    held.delay = kNeverInTime;
    web.service().script_once(Listener::Primary, "GET", "/desktop/0.1.9/" + name, held);
    const auto update = folder.path() / "update";
    auto running = std::async(std::launch::async, [&] {
        return download_update(web.where(), "0.1.9", false, update, DownloadLimits{}, &stop);
    });
    // The release lookup, then the download.
    EXPECT_TRUE(web.service().wait_for_requests(2, kGenerous));
    stop.request();
    const auto result = ended_after_stop(running, "curl");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the application is closing");
    EXPECT_TRUE(children_named("curl").empty());
    EXPECT_EQ(web.service().requests().size(), 2u) << "the second address is not tried";
    EXPECT_TRUE(testing::names_in(update).empty());
}

TEST(ProgramRunStop, AStopKillsTheChildAndAStoppedRunStartsNone) {
    StopSignal stop;
    ProgramRun run;
    run.program = "sleep";
    run.arguments = {"600"};
    run.stop = &stop;
    auto running = std::async(std::launch::async, [&] { return run_program(run); });
    for (int i = 0; i < 2000 && children_named("sleep").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(children_named("sleep").empty());
    stop.request();
    const auto outcome = ended_after_stop(running, "sleep");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kStoppedText);
    EXPECT_TRUE(children_named("sleep").empty());
    const auto again = run_program(run);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kStoppedText);
}

// A detached child that ends is collected: it does not stay behind as a zombie. (How the collecting
// ends with the program is tested in a test program of its own, reaping_end_test.cpp: it is one-way
// for the whole process.)
TEST(DetachedChildren, OneThatEndsIsCollected) {
    const auto started = start_detached("true", {});
    ASSERT_TRUE(started) << started.error();
    const std::string pid = std::to_string(*started);
    for (int look = 0; look < 200 && !proc_stat(pid).empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(proc_stat(pid), "") << "it stays behind as a zombie";
}

}  // namespace
}  // namespace tovimar::app::services
