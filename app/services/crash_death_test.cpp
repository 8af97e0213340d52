// What a crash leaves behind: each test's statement runs in a forked child that dies, and the
// test reads what the child wrote. (Sanitizers handle these signals themselves: not run there.)
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <limits>
#include <thread>

#include "app/core/command_router.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/services_test_support.hpp"
#include "core/sender/engine_thread.hpp"

namespace tovimar::app::services {
namespace {

using testing::read_file;

// Recurses until the calling thread's stack runs out (each frame keeps a kilobyte of its own).
[[gnu::noinline]] std::size_t exhaust_stack(std::size_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<std::size_t>::max()) {
        return frame[0];
    }
    return exhaust_stack(depth + 1) + static_cast<std::size_t>(frame[0]);
}

class CrashDeathTest : public ::testing::Test {
  protected:
    // The child is a fork of this process, so it writes where this test then looks.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    testing::TempFolder folder;
};

TEST_F(CrashDeathTest, AFatalSignalWritesCrashTxtAndStillEndsTheProcess) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path() / "data");
            std::thread([] {
                pthread_setname_np(pthread_self(), "faulty");
                volatile int* nowhere = nullptr;
                *nowhere = 1;
            }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_file(folder.path() / "data" / "crash.txt");
    EXPECT_TRUE(
        text.starts_with("panic in thread faulty: fatal signal SIGSEGV (invalid memory "
                         "access) at address 0x0\n"))
        << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // a stack follows
    EXPECT_EQ(testing::names_in(folder.path() / "data"), std::vector<std::string>{"crash.txt"});
}

// A thread that overflows its own stack cannot run a handler there: the handler runs on the signal
// stack that each of our threads holds, and the crash is still written down.
TEST_F(CrashDeathTest, AStackOverflowOnAThreadOfOursWritesCrashTxt) {
    struct Case {
        const char* what;
        const char* thread_prefix;  // the crash text starts "panic in thread " and this
        std::function<void()> overflow;
    };
    const Case cases[] = {
        {"an engine thread", "tovimar-deep: ",
         [] { spawn_engine_thread("tovimar-deep", [] { (void)exhaust_stack(0); }).join(); }},
        {"a command on the worker pool", "",
         [] {
             app::CommandRouter router(1);
             router.add_task("deep", [](const app::CommandArgs&) -> app::CommandAnswer {
                 return app::Json(exhaust_stack(0));
             });
             router.invoke("deep", app::Json::object(), [](app::CommandAnswer) {});
             router.wait_idle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder.path() / "data");
        EXPECT_EXIT(
            {
                install_crash_hook(folder.path() / "data");
                c.overflow();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        const std::string text = read_file(folder.path() / "data" / "crash.txt");
        EXPECT_TRUE(text.starts_with(std::string("panic in thread ") + c.thread_prefix)) << text;
        EXPECT_NE(text.find(": fatal signal SIGSEGV (invalid memory access) at address 0x"),
                  std::string::npos)
            << text;
        EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // a stack follows
    }
}

TEST_F(CrashDeathTest, AnEscapedExceptionIsRecordedOnceWithItsMessage) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path());
            std::thread([] {
                pthread_setname_np(pthread_self(), "worker");
                throw std::runtime_error("the queue was empty");
            }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string text = read_file(folder.path() / "crash.txt");
    // The abort that follows the terminate handler does not replace its text.
    EXPECT_TRUE(
        text.starts_with("panic in thread worker: uncaught exception: the queue was empty\n"))
        << text;
}

TEST_F(CrashDeathTest, AnAbortIsRecorded) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path());
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(read_file(folder.path() / "crash.txt").find(": fatal signal SIGABRT (aborted)\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tovimar::app::services
