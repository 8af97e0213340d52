// What a crash leaves behind: each test's statement runs in a forked child that dies, and the
// test reads what the child wrote. (Sanitizers handle these signals themselves: not run there.)
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/services/crash_record.hpp"
#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

using testing::read_file;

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
