/*
 * Implements the command table and the task pool declared in the header. invoke looks a name up
 * under table_mutex_ and copies its Entry out, so no table lock is held while a body runs. It then
 * either runs the body on the caller's thread or queues a Job for the pool. Workers are started
 * lazily from invoke, up to max_workers_, and share queue_, idle_workers_, running_ and closing_
 * under pool_mutex_, all signalled through the one condition variable pool_changed_. Every body
 * goes through run_body, so a throw becomes an error answer, and the destructor answers queued
 * jobs before joining the workers.
 */
#include "app/core/command_router.hpp"

#include <exception>
#include <utility>

#include "core/common/signal_stack.hpp"

namespace tovimar::app {

namespace {

// Used by both the destructor and invoke, so a queued job dropped at shutdown and a task call
// refused while closing get the same text.
constexpr const char* kClosingText = "the application is closing";

}  // namespace

// Names a value's type in the wording of the argument errors: booleans and numbers carry their
// value in backticks and containers only their kind, so 1 gives integer `1` and 2.5 gives floating
// point `2.5`.
std::string json_type_phrase(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // Strings keep their JSON quotes and escapes, so "yes" reads as string "yes";
            // error_handler_t::replace makes dump substitute invalid UTF-8 instead of throwing
            // while an error text is being built.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            // Reached by the kinds not listed above, such as binary and discarded values.
            return "value";
    }
}

std::string invalid_type_reason(const Json& value, std::string_view expected) {
    return "invalid type: " + json_type_phrase(value) + ", expected " + std::string(expected);
}

CommandArgs::CommandArgs(std::string command, Json args)
    : command_(std::move(command)), args_(std::move(args)) {}

// Null for any args that are not an object, so an array or a scalar passed as the whole argument
// set reads as every key missing. The pointer points into args_ and is valid only while this
// object lives.
const Json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) {
        return nullptr;
    }
    auto found = args_.find(std::string(key));
    return found == args_.end() ? nullptr : &*found;
}

std::string CommandArgs::missing_key(std::string_view key) const {
    return "command " + command_ + " missing required key " + std::string(key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ +
           "`: " + std::string(reason);
}

// Missing is the only error here; a present null is returned as a value.
Result<Json, std::string> CommandArgs::value(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr) {
        return unexpected(missing_key(key));
    }
    return *found;
}

Result<std::string, std::string> CommandArgs::text(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr) {
        return unexpected(missing_key(key));
    }
    if (!found->is_string()) {
        return unexpected(invalid(key, invalid_type_reason(*found, "a string")));
    }
    return found->get<std::string>();
}

Result<bool, std::string> CommandArgs::flag(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr) {
        return unexpected(missing_key(key));
    }
    if (!found->is_boolean()) {
        return unexpected(invalid(key, invalid_type_reason(*found, "a boolean")));
    }
    return found->get<bool>();
}

// Missing and null both give an empty optional rather than an error; only a present value that is
// neither null nor a string fails, so 123456 is rejected.
Result<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr || found->is_null()) {
        return std::optional<std::string>{};
    }
    if (!found->is_string()) {
        return unexpected(invalid(key, invalid_type_reason(*found, "a string")));
    }
    return std::optional<std::string>(found->get<std::string>());
}

// Zero is raised to one so a task can always get a worker and never waits in the queue forever.
CommandRouter::CommandRouter(std::size_t max_workers)
    : max_workers_(max_workers == 0 ? 1 : max_workers) {}

// closing_ is set and the queue taken in one locked step, so no invoke can queue after it. The
// dropped jobs are answered outside the lock because a responder may run any code. notify_all
// wakes the idle workers, which find closing_ and an empty queue and return. A worker still
// running a body finishes it before join returns.
CommandRouter::~CommandRouter() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(pool_mutex_);
        closing_ = true;
        dropped.swap(queue_);
    }
    pool_changed_.notify_all();
    for (Job& job : dropped) {
        job.respond(command_error(kClosingText));
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

// Registering a name again replaces its entry, which can also move it between main and task.
void CommandRouter::add_main(std::string name, Body body) {
    std::lock_guard lock(table_mutex_);
    table_[std::move(name)] = Entry{false, std::move(body)};
}

void CommandRouter::add_task(std::string name, Body body) {
    std::lock_guard lock(table_mutex_);
    table_[std::move(name)] = Entry{true, std::move(body)};
}

bool CommandRouter::has(std::string_view name) const {
    std::lock_guard lock(table_mutex_);
    // The table's std::less<> comparator lets a string_view be looked up without building a
    // string.
    return table_.find(name) != table_.end();
}

// Sorted because std::map keeps its keys in order.
std::vector<std::string> CommandRouter::names() const {
    std::lock_guard lock(table_mutex_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : table_) {
        names.push_back(name);
    }
    return names;
}

// CommandArgs is built inside the try, so a throw from the body or from copying the arguments is
// caught too. Example: a body throwing runtime_error("boom") for sources answers "command sources
// failed: boom"; a throw that is not a std::exception gets the same text without the reason.
CommandAnswer CommandRouter::run_body(const std::string& name, const Body& body, const Json& args) {
    try {
        return body(CommandArgs(name, args));
    } catch (const std::exception& error) {
        return command_error("command " + name + " failed: " + error.what());
    } catch (...) {
        return command_error("command " + name + " failed");
    }
}

void CommandRouter::invoke(std::string_view name, const Json& args, Responder respond) {
    Entry entry;
    {
        std::lock_guard lock(table_mutex_);
        auto found = table_.find(name);
        if (found == table_.end()) {
            // Names match exactly, so a case difference or a trailing space also lands here; the
            // answer comes before invoke returns.
            respond(command_error("Command " + std::string(name) + " not found"));
            return;
        }
        entry = found->second;
    }
    // Main bodies run here with no lock held, so a body may call invoke or register commands
    // without deadlocking.
    if (!entry.task) {
        respond(run_body(std::string(name), entry.body, args));
        return;
    }
    std::unique_lock lock(pool_mutex_);
    if (closing_) {
        // Unlocked before responding so the responder runs without pool_mutex_ held.
        lock.unlock();
        respond(command_error(kClosingText));
        return;
    }
    // args is copied into the job because the caller's Json need not outlive this call.
    queue_.push_back(Job{std::string(name), std::move(entry.body), args, std::move(respond)});
    // A thread is started only when queued jobs outnumber idle workers and the cap allows.
    // Example: with one idle worker, a second queued job makes size 2 > 1 and starts a thread if
    // fewer than max_workers_ exist; with size 1 it only wakes the idle one. At the cap, jobs wait
    // in the queue.
    if (queue_.size() > idle_workers_ && workers_.size() < max_workers_) {
        workers_.emplace_back([this] {
            // Each worker holds a ThreadSignalStack for its whole life, set up before it takes any
            // job.
            const ThreadSignalStack signal_stack;
            worker_loop();
        });
    } else {
        pool_changed_.notify_one();
    }
}

// idle_workers_ counts the threads blocked in the wait, which invoke reads to decide whether to
// start one. running_ is raised before the lock is dropped, so wait_idle never sees an empty queue
// and zero running while a body is mid-run. The lock is released around the body and the responder
// so invoke and other workers can proceed.
void CommandRouter::worker_loop() {
    std::unique_lock lock(pool_mutex_);
    while (true) {
        ++idle_workers_;
        pool_changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        --idle_workers_;
        // A worker ends only on an empty queue; while jobs remain it keeps taking them, even once
        // closing_ is set.
        if (queue_.empty()) {
            return;  // closing, nothing left to run
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job.respond(run_body(job.name, job.body, job.args));
        lock.lock();
        --running_;
        // notify_all, not notify_one, because wait_idle and idle workers wait on the same
        // condition variable.
        pool_changed_.notify_all();
    }
}

// Nothing stops new invokes during the wait, so this only shows a moment when the pool was empty
// and idle.
void CommandRouter::wait_idle() {
    std::unique_lock lock(pool_mutex_);
    pool_changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

}  // namespace tovimar::app
