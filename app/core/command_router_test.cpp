/*
 * Tests CommandRouter and CommandArgs through their public calls with gtest: exact name lookup,
 * the shell's argument texts, optional_text, exception capture, tasks on worker threads and
 * shutdown. Calls settled before invoke returns, main commands and unknown names, go through
 * call_now, which also checks the responder ran exactly once. Task calls settle a std::promise
 * from a worker thread and the test blocks on its future. The last test builds a one-worker router
 * in an inner scope so its destructor runs while one task is busy and another is queued.
 */
#include "app/core/command_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tovimar::app {
namespace {

// Invokes and returns the answer of a call that is settled before invoke returns.
CommandAnswer call_now(CommandRouter& router, std::string_view name, const Json& args) {
    // The responder writes into these locals synchronously, which is only sound because call_now
    // is used for calls answered before invoke returns.
    std::optional<CommandAnswer> answer;
    int calls = 0;
    router.invoke(name, args, [&](CommandAnswer a) {
        answer.emplace(std::move(a));
        ++calls;
    });
    // Catches both a missing answer and a responder called twice.
    EXPECT_EQ(calls, 1);
    // Without an answer the test already failed above; the fallback text keeps later checks from
    // reading an empty optional.
    return answer ? std::move(*answer) : command_error("no answer");
}

std::string error_of(const CommandAnswer& answer) {
    // A success turns into a text that can never equal an expected error, so comparing error texts
    // also fails on an unexpected success and shows the value.
    return answer.has_value() ? "(answered " + answer.value().dump() + ")" : answer.error();
}

// The key pointer is captured by value, so it must outlive the body; the tests pass string
// literals.
CommandRouter::Body echo_flag(const char* key) {
    return [key](const CommandArgs& args) -> CommandAnswer {
        auto on = args.flag(key);
        if (!on) {
            return command_error(on.error());
        }
        return Json(*on);
    };
}

TEST(CommandRouter, NamesMatchExactlyOrAnswerNotFound) {
    CommandRouter router;
    router.add_main("sources", [](const CommandArgs&) -> CommandAnswer { return Json("ok"); });
    EXPECT_EQ(call_now(router, "sources", Json::object()).value(), "ok");
    // Near misses: a case change, a singular, a trailing space, a hyphenated name and the empty
    // name; each echoes the name as given.
    for (const char* name : {"Sources", "source", "sources ", "get-settings", ""}) {
        EXPECT_EQ(error_of(call_now(router, name, Json::object())),
                  std::string("Command ") + name + " not found");
    }
}

TEST(CommandRouter, ArgumentErrorsUseTheShellTexts) {
    CommandRouter router;
    int ran = 0;
    router.add_main("autostart_set", [&](const CommandArgs& args) -> CommandAnswer {
        auto on = args.flag("on");
        if (!on) {
            return command_error(on.error());
        }
        ++ran;
        return Json();
    });
    router.add_main("switch_source", [](const CommandArgs& args) -> CommandAnswer {
        auto kind = args.text("kind");
        if (!kind) {
            return command_error(kind.error());
        }
        auto value = args.text("value");
        if (!value) {
            return command_error(value.error());
        }
        return Json(*kind + "/" + *value);
    });
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Integer 1 and the text "yes" are both rejected, so no truthy conversion to a boolean
    // happens; an array as the whole args reads as the key missing because lookup needs an object.
    const std::vector<Case> cases = {
        {"autostart_set", Json::object(), "command autostart_set missing required key on"},
        {"autostart_set", Json::parse(R"({"on":"yes"})"),
         "invalid args `on` for command `autostart_set`: invalid type: string \"yes\", expected "
         "a boolean"},
        {"autostart_set", Json::parse(R"({"on":null})"),
         "invalid args `on` for command `autostart_set`: invalid type: null, expected a boolean"},
        {"autostart_set", Json::parse(R"({"on":1})"),
         "invalid args `on` for command `autostart_set`: invalid type: integer `1`, expected a "
         "boolean"},
        {"autostart_set", Json::array(), "command autostart_set missing required key on"},
        // Keys are read in the table's order: kind first.
        {"switch_source", Json::object(), "command switch_source missing required key kind"},
        {"switch_source", Json::parse(R"({"value":"0"})"),
         "command switch_source missing required key kind"},
        {"switch_source", Json::parse(R"({"kind":"monitor"})"),
         "command switch_source missing required key value"},
        {"switch_source", Json::parse(R"({"kind":2.5,"value":3})"),
         "invalid args `kind` for command `switch_source`: invalid type: floating point `2.5`, "
         "expected a string"},
        {"switch_source", Json::parse(R"({"kind":"window","value":[1]})"),
         "invalid args `value` for command `switch_source`: invalid type: sequence, expected a "
         "string"},
        {"switch_source", Json::parse(R"({"kind":{},"value":"x"})"),
         "invalid args `kind` for command `switch_source`: invalid type: map, expected a string"},
    };
    // The args are dumped into the failure message to show which case failed.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(call_now(router, c.command, c.args)), c.error) << c.args.dump();
    }
    // Zero because every case returns an error before the counter is reached.
    EXPECT_EQ(ran, 0);
    // Keys the command does not read are ignored.
    EXPECT_EQ(call_now(router, "switch_source",
                       Json::parse(R"({"kind":"window","value":"Editor","extra":1})"))
                  .value(),
              "window/Editor");
}

// CommandArgs is used directly with the command name that should appear in its texts; no router is
// involved.
TEST(CommandRouter, OptionalTextTakesMissingAndNullAsNothing) {
    const struct {
        Json args;
        std::optional<std::string> value;
        std::string error;
    } cases[] = {
        {Json::object(), std::nullopt, ""},
        {Json::parse(R"({"code":null})"), std::nullopt, ""},
        {Json::parse(R"({"code":" 123456 "})"), " 123456 ", ""},
        {Json::parse(R"({"code":123456})"), std::nullopt,
         "invalid args `code` for command `submit_code`: invalid type: integer `123456`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        CommandArgs args("submit_code", c.args);
        auto code = args.optional_text("code");
        // An empty expected error marks a case that must succeed; " 123456 " shows the text comes
        // back untrimmed.
        if (c.error.empty()) {
            ASSERT_TRUE(code.has_value()) << c.args.dump();
            EXPECT_EQ(*code, c.value);
        } else {
            ASSERT_FALSE(code.has_value());
            EXPECT_EQ(code.error(), c.error);
        }
    }
}

// The exception leaves the body but not invoke; its what() text ends the answer.
TEST(CommandRouter, AThrowingBodyIsAnsweredWithAText) {
    CommandRouter router;
    router.add_main("sources",
                    [](const CommandArgs&) -> CommandAnswer { throw std::runtime_error("boom"); });
    EXPECT_EQ(error_of(call_now(router, "sources", Json::object())),
              "command sources failed: boom");
}

// Each discover body waits until started reaches 2, so the test completes only if both calls run
// on separate threads at once; with a single worker it would block forever. With the default cap
// of 8 the first invoke sees 1 queued and 0 idle and starts a thread, and the second sees at least
// 1 queued and 0 idle and starts another.
TEST(CommandRouter, TasksRunOnWorkersAndAnswerLaterEachOnce) {
    CommandRouter router;
    // Two discovers at once both run: neither answers before both have started.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    router.add_task("discover", [&](const CommandArgs&) -> CommandAnswer {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return started == 2; });
        return Json::array();
    });
    router.add_main("autostart_get", echo_flag("on"));

    // One promise per call, each set exactly once from its responder on a worker.
    std::promise<CommandAnswer> first, second;
    const auto caller = std::this_thread::get_id();
    // Atomic because the responders run on worker threads; the OR keeps a true once seen.
    std::atomic<bool> answered_on_caller{false};
    router.invoke("discover", Json::object(), [&](CommandAnswer a) {
        answered_on_caller = answered_on_caller || std::this_thread::get_id() == caller;
        first.set_value(std::move(a));
    });
    router.invoke("discover", Json::object(), [&](CommandAnswer a) {
        answered_on_caller = answered_on_caller || std::this_thread::get_id() == caller;
        second.set_value(std::move(a));
    });
    // A main command is answered at once while the tasks wait for each other.
    EXPECT_EQ(call_now(router, "autostart_get", Json::parse(R"({"on":true})")).value(), true);
    EXPECT_EQ(first.get_future().get().value(), Json::array());
    EXPECT_EQ(second.get_future().get().value(), Json::array());
    // Both answers came from worker threads, never from the thread that called invoke.
    EXPECT_FALSE(answered_on_caller);
    // The promises are set inside the responder, before running_ drops, so this waits for the
    // workers to finish their bookkeeping before the router is destroyed.
    router.wait_idle();
}

// Arguments are read inside the task body, so a missing key is reported later through the
// responder rather than during invoke.
TEST(CommandRouter, TaskArgumentErrorsComeFromTheTask) {
    CommandRouter router;
    router.add_task("install_update", [](const CommandArgs& args) -> CommandAnswer {
        auto version = args.text("version");
        if (!version) {
            return command_error(version.error());
        }
        return Json("started " + *version);
    });
    std::promise<CommandAnswer> answer;
    router.invoke("install_update", Json::object(),
                  [&](CommandAnswer a) { answer.set_value(std::move(a)); });
    EXPECT_EQ(error_of(answer.get_future().get()),
              "command install_update missing required key version");
}

TEST(CommandRouter, ClosingFinishesRunningTasksAndAnswersQueuedOnes) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<CommandAnswer> running_answer;
    std::promise<CommandAnswer> queued_answer;
    std::shared_future<CommandAnswer> queued = queued_answer.get_future().share();
    std::thread releaser;
    {
        // One worker: while upload_report holds it, the second call meets the cap and stays
        // queued.
        CommandRouter router(1);
        // released is copied in as a shared_future, so the body waits on its own copy from the
        // worker.
        router.add_task("upload_report", [&, released](const CommandArgs&) -> CommandAnswer {
            started.set_value();
            released.wait();
            return Json("id");
        });
        router.add_task("diagnostics_view",
                        [](const CommandArgs&) -> CommandAnswer { return Json("view"); });
        router.invoke("upload_report", Json::object(),
                      [&](CommandAnswer a) { running_answer.set_value(std::move(a)); });
        // Waiting here ensures the only worker has taken upload_report before diagnostics_view is
        // queued.
        started.get_future().wait();
        // The only worker is busy: this one waits in the queue when the router closes.
        router.invoke("diagnostics_view", Json::object(),
                      [&](CommandAnswer a) { queued_answer.set_value(std::move(a)); });
        // The destructor joins a worker blocked in upload_report. This thread lets it finish: the
        // destructor first answers the queued call with the closing text, which unblocks this
        // thread, which releases the task, so join can return. Without it the scope's end would
        // never return.
        releaser = std::thread([&] {
            queued.wait();
            release.set_value();
        });
    }
    // Joined after the router is gone, since it finishes only once the queued answer has been set.
    releaser.join();
    // The running task was allowed to finish and answer normally despite the close.
    EXPECT_EQ(running_answer.get_future().get().value(), "id");
    EXPECT_EQ(error_of(queued.get()), "the application is closing");
}

}  // namespace
}  // namespace tovimar::app
