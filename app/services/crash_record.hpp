// Crash bookkeeping: the evidence a run leaves for the next start, and what that start makes of it.
//
// "crash.txt" (at most 30,000 bytes) is written at the moment of a failure: an exception that
// escapes a thread (std::terminate), a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// handled with async-signal-safe calls only, on the failing thread's own signal stack, so that a
// thread that overflowed its stack is recorded too: core/common/signal_stack.hpp), or an engine
// thread that stopped while the program goes on. Each writer writes a temporary file of its own and
// renames it, so two failing threads never interleave their texts; the last one wins. After
// writing, the previous handler runs (the signal is raised again with it), so the program still
// ends as it would have.
//
// A fatal signal's text names its cause: the faulting address for a fault of the thread itself,
// the sending process and its user for a signal another program sent (kill -SEGV is not a bug of
// ours). Its first line is in crash.txt before the stack is walked, so a second fault while
// walking a corrupt stack loses only the stack.
//
// Libraries may have fault handlers of their own: the web engine (JavaScriptCore) installs
// SIGSEGV and SIGBUS handlers, without a signal stack, and resolves faults in its own generated
// code through them. Ours goes in front of whatever is there when it is installed and offers each
// fault to that handler first: a fault the library resolves goes on as before; one it gives up on
// is recorded, on the signal stack. The shell therefore starts the web engine before it installs
// the hook.
//
// "casting.marker" exists exactly while a cast runs; when the next start finds it, the previous
// run ended during a cast without stopping it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/managed_state.hpp"

namespace tovimar::app::services {

inline constexpr std::size_t kCrashTextLimit = 30000;

inline constexpr const char* kUnfinishedCastText =
    "The previous run ended during a cast without Tovimar stopping it (a crash, the program being "
    "closed from outside, or the computer shutting down).";

// Reads and deletes both files; the crash text wins over the marker. A crash writer's temporary
// file left behind (crash.txt.<pid>.<n>.tmp) stands in for a missing crash.txt, and every one is
// deleted.
// (The marker itself is written by the cast's start and end: app/core/cast_marker.hpp.)
std::optional<PendingCrashReport> take_pending_crash(const std::filesystem::path& folder);

// Installs the terminate handler and the fatal signal handlers that write crash.txt in the folder.
// Called once at start-up, after take_pending_crash.
void install_crash_hook(const std::filesystem::path& folder);

// Writes crash.txt for a failure the program survives (an engine thread that stopped): "panic in
// thread <name>: <description>", a line feed and the current stack.
void record_thread_crash(const std::filesystem::path& folder, const std::string& description);

// The crash text: "panic in thread <name>: <description>\n<stack trace>".
std::string crash_text(const std::string& thread_name, const std::string& description,
                       const std::string& stack);

// The current thread's stack, one frame per line.
std::string current_stack();

// Writes the first 30,000 bytes of the text to crash.txt through a temporary file and a rename.
void write_crash_file(const std::filesystem::path& folder, const std::string& text);

}  // namespace tovimar::app::services
