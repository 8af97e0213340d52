// The application's core commands driven the way the page drives them, for tests that cast for
// real: a router holding the commands of one application context, a call that waits for the
// answer, and, when the test ends, a stop of whatever cast it left running.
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

    // A cast still running is stopped, and its watcher must end within the limit.
    ~PageCommands() {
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
