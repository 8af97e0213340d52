// CommandRouter: the one way the page reaches the application.
//
// The page calls a command by name with one JSON object of named arguments and gets back a JSON
// value or a plain English error text. The router is a table: each name says how its body runs,
// at once on the calling (main) thread (`add_main`) or on the router's worker pool (`add_task`),
// which answers later so the window stays responsive. The shell's own texts for an unknown command
// and for bad arguments come from here and from `CommandArgs`, so they read the same everywhere:
//   "Command {name} not found"
//   "command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: {reason}"
//
// A body that throws is answered with a text instead of taking the program down. Every call is
// answered exactly once. The destructor waits for running tasks; calls that arrive afterwards (or
// during it) are answered with "the application is closing".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/result.hpp"

namespace tovimar::app {

// Objects keep their members in the order they were written: records (settings, receivers) go
// out in their declaration order, and the payloads we build ourselves insert their keys in byte
// order.
using Json = nlohmann::ordered_json;
// A command's answer: the JSON value, or the plain error text the page's call is rejected with.
using CommandAnswer = Result<Json, std::string>;
// Settles the page's call; called exactly once, from any thread.
using Responder = std::function<void(CommandAnswer)>;

inline CommandAnswer command_error(std::string text) {
    return unexpected(std::move(text));
}

// The named arguments of one call, with readers that turn a missing or mistyped argument into the
// shell's texts. Keys the command does not read are ignored.
class CommandArgs {
  public:
    CommandArgs(std::string command, Json args);

    const std::string& command() const { return command_; }
    const Json& json() const { return args_; }

    // The raw value of a required key (any JSON value, null included).
    Result<Json, std::string> value(std::string_view key) const;
    Result<std::string, std::string> text(std::string_view key) const;
    Result<bool, std::string> flag(std::string_view key) const;
    // A key that may be missing or null (nothing), or hold a text.
    Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;

    // The shell's texts, for readers of records (for example the start request).
    std::string missing_key(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

  private:
    const Json* find(std::string_view key) const;
    std::string command_;
    Json args_;
};

// The reader's messages for a value of the wrong type or range, e.g.
// "invalid type: string \"yes\", expected a boolean".
std::string json_type_phrase(const Json& value);
std::string invalid_type_reason(const Json& value, std::string_view expected);

class CommandRouter {
  public:
    using Body = std::function<CommandAnswer(const CommandArgs&)>;

    // At most `max_workers` task bodies run at once; more wait their turn.
    explicit CommandRouter(std::size_t max_workers = 8);
    ~CommandRouter();
    CommandRouter(const CommandRouter&) = delete;
    CommandRouter& operator=(const CommandRouter&) = delete;

    // A body that runs at once on the thread that calls invoke (the main thread).
    void add_main(std::string name, Body body);
    // A body that runs on the worker pool; invoke returns before it does.
    void add_task(std::string name, Body body);
    bool has(std::string_view name) const;
    // The registered names, sorted.
    std::vector<std::string> names() const;

    // Runs the named command and settles `respond` exactly once (before returning for a main
    // command or an unknown name; later, on a worker, for a task).
    void invoke(std::string_view name, const Json& args, Responder respond);

    // Waits until no task is queued or running (tests and shutdown).
    void wait_idle();

  private:
    struct Entry {
        bool task = false;
        Body body;
    };
    struct Job {
        std::string name;
        Body body;
        Json args;
        Responder respond;
    };
    static CommandAnswer run_body(const std::string& name, const Body& body, const Json& args);
    void worker_loop();

    mutable std::mutex table_mutex_;
    std::map<std::string, Entry, std::less<>> table_;

    std::mutex pool_mutex_;
    std::condition_variable pool_changed_;
    std::deque<Job> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_workers_ = 0;
    std::size_t running_ = 0;
    std::size_t max_workers_;
    bool closing_ = false;
};

}  // namespace tovimar::app
