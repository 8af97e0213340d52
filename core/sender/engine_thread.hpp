// How every thread of the cast engine runs: inside one guard that catches whatever escapes its body
// (an exception, a broken invariant), records it for the crash report and lets the thread end
// quietly. A cast can therefore never take the process down; a result that a crashed thread can no
// longer deliver becomes "the cast thread crashed" through the result channel's sender count.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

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

// Starts a thread named `thread_name` (at most 15 characters) that runs `body` inside the guard.
// A thread that cannot be started throws BrokenInvariant("failed to spawn thread").
std::thread spawn_engine_thread(const char* thread_name, std::function<void()> body);

}  // namespace tovimar
