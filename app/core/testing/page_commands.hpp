// The application's core commands driven the way the page drives them, for tests that cast for
// real: a router holding the commands of one application context, a call that waits for the
// answer, and the stop of whatever cast a test left running (for its TearDown, while everything
// the cast's callbacks use is still there).
#pragma once

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/core/casting.hpp"
#include "app/core/core_commands.hpp"

namespace tovimar::app::testing {

class PageCommands {
  public:
    PageCommands(AppHandle app, std::chrono::milliseconds end_limit)
        : app_(std::move(app)), end_limit_(end_limit) {
        register_core_commands(router_, app_);
    }
    PageCommands(const PageCommands&) = delete;
    PageCommands& operator=(const PageCommands&) = delete;

    // Stops a cast still running; its watcher must end within the limit.
    void end_casts() {
        stop_cast(*app_);
        EXPECT_TRUE(app_->wait_for_watchers(end_limit_));
    }

    CommandAnswer call(const std::string& name, const Json& args) {
        std::promise<CommandAnswer> answer;
        router_.invoke(name, args, [&](CommandAnswer a) { answer.set_value(std::move(a)); });
        return answer.get_future().get();
    }

  private:
    AppHandle app_;
    std::chrono::milliseconds end_limit_;
    CommandRouter router_;
};

}  // namespace tovimar::app::testing
