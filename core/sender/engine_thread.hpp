// How every thread of the cast engine runs: inside one guard that catches whatever escapes its body
// (an exception, a broken invariant), records it for the crash report and lets the thread end
// quietly. A cast can therefore never take the process down; a result that a crashed thread can no
// longer deliver becomes "the cast thread crashed" through the result channel's sender count.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/common/signal_stack.hpp"

namespace tovimar {

// Thrown where the engine finds one of its own promises broken; caught by the thread guard.
class BrokenInvariant : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] void broken_invariant(const std::string& what);

// Receives the text of every engine thread that stopped on a broken invariant or an exception
// (the application writes it into its crash evidence). Process-wide; may be empty.
using CrashRecorder = std::function<void(const std::string& text)>;
void set_engine_crash_recorder(CrashRecorder recorder);

// Runs `body` and catches what escapes it: the text goes to standard error and to the crash
// recorder. Returns false when the body did not finish normally.
bool run_guarded(const char* thread_name, const std::function<void()>& body) noexcept;

// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const char* thread_name);

// Starts a thread named `thread_name` that runs `body` (any callable, move-only ones too) inside
// the guard, with a signal stack of its own (a crash there is still recorded). Whatever the body
// holds is released on that thread when it ends. A thread that cannot be started throws
// BrokenInvariant("failed to spawn thread").
template <class Body>
std::thread spawn_engine_thread(const char* thread_name, Body body) {
    try {
        return std::thread([thread_name, body = std::move(body)]() mutable {
            const ThreadSignalStack signal_stack;
            name_this_thread(thread_name);
            run_guarded(thread_name, [&body] { body(); });
        });
    } catch (const std::system_error&) {
        broken_invariant("failed to spawn thread");
    }
}

// Starts an operating-system thread that runs `run`; throws std::system_error when it cannot.
// The engine's own threads of a cast start through one (CastPlatform), so that a test can make a
// start fail.
using ThreadStarter =
    std::function<std::thread(const char* thread_name, std::function<void()> run)>;

// The same as above, through `starter` (an empty starter starts a plain thread).
template <class Body>
std::thread spawn_engine_thread(const char* thread_name, Body body, const ThreadStarter& starter) {
    if (!starter) {
        return spawn_engine_thread(thread_name, std::move(body));
    }
    // std::function wants a copyable callable; the body may be move-only. Whatever it holds is
    // still released on the new thread, when the thread's function object goes.
    auto shared = std::make_shared<Body>(std::move(body));
    try {
        return starter(thread_name, [thread_name, shared = std::move(shared)]() mutable {
            const ThreadSignalStack signal_stack;
            name_this_thread(thread_name);
            run_guarded(thread_name, [&shared] { (*shared)(); });
            shared.reset();
        });
    } catch (const std::system_error&) {
        broken_invariant("failed to spawn thread");
    }
}

}  // namespace tovimar
