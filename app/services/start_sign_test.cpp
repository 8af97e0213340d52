// The updater's wait for the new program's sign, with a program that someone else collected.
#include "app/services/start_sign.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/services/services_test_support.hpp"

namespace tovimar::app::services {
namespace {

TEST(StartSign, AProgramCollectedElsewhereEndedWithAnUnknownStatus) {
    testing::TempFolder folder;
    const auto program = folder.path() / "program";
    testing::write_file(program, "#!/bin/sh\nexit 3\n");
    ::chmod(program.c_str(), 0755);
    auto started = start_awaiting_sign(program);
    ASSERT_TRUE(started) << started.error();
    // Collected before the updater looks (as when the system reaps children of its own accord):
    // its status is gone for the updater.
    int status = 0;
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    ASSERT_EQ(WEXITSTATUS(status), 3);
    const auto runs = await_start_sign(*started, std::chrono::seconds(30));
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error(), "it ended with an unknown exit status");
}

}  // namespace
}  // namespace tovimar::app::services
