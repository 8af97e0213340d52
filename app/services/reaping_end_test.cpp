// The end of collecting detached children, in a test program of its own: it is one-way for the
// whole process (the program is ending), so a test after it in the same program would start its
// children with nothing to collect them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "app/services/program_run.hpp"

namespace tovimar::app::services {
namespace {

// The thread that collects a detached child (the updater, which waits for our end) must not keep
// the program: at the end it lets go of the child and is joined.
TEST(DetachedChildren, TheirReapersAreJoinedAtTheEnd) {
    const auto started = start_detached("sleep", {"600"});
    ASSERT_TRUE(started) << started.error();
    auto stopping = std::async(std::launch::async, [] { stop_reaping_detached(); });
    const bool joined = stopping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(joined) << "the reaper still waits for its child";
    EXPECT_EQ(::waitpid(*started, nullptr, WNOHANG), 0) << "the child itself goes on, uncollected";
    // Its end also lets a reaper that did not stop collect it and end, so the test ends either way.
    ::kill(*started, SIGKILL);
    ::waitpid(*started, nullptr, 0);
}

}  // namespace
}  // namespace tovimar::app::services
