// Running a helper program (curl, xdg-open, tar) the safe way: an argument list handed to
// posix_spawn, never a command line that a shell would read.
//
// The child gets an empty standard input, no descriptor of ours but its two output pipes, the
// default signal handling and an empty signal mask. Both outputs are drained while it runs, so it
// can never block on a full pipe; standard output is kept in memory or written to a file, and when
// it grows past its limit the child is killed and the run says so. Standard error is kept up to its
// own limit and the rest is read and dropped.
//
// A run may watch a stop (the application is closing): once it is requested, a running child is
// killed by its process id and reaped, and no new child is started; the run then fails with
// kStoppedText.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/common/stop_signal.hpp"

namespace tovimar::app::services {

struct ProgramRun {
    std::string program;  // a bare name is looked up in PATH
    std::vector<std::string> arguments;
    // Standard output beyond this many bytes kills the child.
    std::size_t output_limit = 4 * 1024 * 1024;
    // When set, standard output goes to this file (created with mode 0600, replaced) instead of
    // memory.
    std::optional<std::filesystem::path> output_file;
    std::size_t error_limit = 64 * 1024;
    // When set and requested, the child is killed (or not started) and the run fails.
    const StopSignal* stop = nullptr;
};

// The argument vector of execve and posix_spawn: `program`, then `arguments`, then a null; it
// points into the strings it was made from, which must outlive it.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments);

// The error of a run that a stop ended or prevented.
inline constexpr const char* kStoppedText = "the application is closing";

struct ProgramOutcome {
    bool exited = false;             // ended by exit (else by a signal)
    int exit_code = 0;               // when exited
    int signal = 0;                  // when killed by a signal
    bool output_over_limit = false;  // we killed it because its output passed the limit
    std::string output;              // standard output (empty when it went to a file)
    std::string errors;              // standard error, up to its limit
};

// Runs the program and waits for it. The error is the system's text when it cannot be started
// (for example "No such file or directory"), or when the output file cannot be opened, or
// kStoppedText when the run's stop was requested before or while it ran.
Result<ProgramOutcome, std::string> run_program(const ProgramRun& run);

// Starts the program detached in a session of its own, with the same safe setup, and does not
// wait for it. Returns its process id, or the system's text when it cannot be started.
Result<int, std::string> start_detached(const std::string& program,
                                        const std::vector<std::string>& arguments);

// The program is ending: the threads that collect detached children stop waiting and are joined
// (a child still running is collected by the system once the program has gone).
void stop_reaping_detached();

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace tovimar::app::services
