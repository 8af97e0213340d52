// What a newly unpacked program shows before and after it is put in place.
//
// Before the swap the updater starts the unpacked program with "--version" alone: a program that
// prints its version and ends with 0 within the limit can at least be executed, finds its
// libraries and gets to its entry; one that cannot never replaces a working installation. That
// switch touches nothing (no display, no instance guard, no log, no settings). What that check
// cannot see is left to the sign:
//
// The updater keeps the old installation until the new program has shown that it runs. It starts
// the program with one end of a pipe as descriptor 3 and the switch "--update-sign-fd 3"; the
// program writes "started" there once its window and services are up and closes it; only a program
// that owns the instance gives it, never one that handed over to a copy already running. A program
// that cannot be executed, dies during its start or hangs never writes it: the pipe then ends
// without the sign, or the time runs out.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace tovimar::app::services {

inline constexpr const char* kStartSignSwitch = "--update-sign-fd";
inline constexpr const char* kVersionSwitch = "--version";

// Program side: the descriptor that the command line names (kept from any child the program
// starts later), or -1 when there is none.
int take_start_sign(int argc, char** argv);
// Writes the sign and closes the descriptor; nothing when it is -1.
void give_start_sign(int& fd);

// Updater side: runs the program with kVersionSwitch alone, under a guard (guarded_run.hpp), and
// waits at most `limit` for its end. Its first output line (the version it names) when it ended
// with 0; otherwise why not ("it cannot be started: Exec format error", "it ended with exit code
// 3", "it did not end within 30 s"). The answer comes when the program ends, even when a child of
// it still holds its output; nothing it started is left running, at the limit, after its answer,
// or when the updater is ended meanwhile.
Result<std::string, std::string> check_program_starts(const std::filesystem::path& program,
                                                      std::chrono::milliseconds limit);

// Updater side: a program started in a session of its own, with the pipe's reading end.
struct SignedStart {
    int pid = -1;
    int sign_fd = -1;
};

// Starts the program with the sign's pipe and no other argument; the system's text when it
// cannot be started (for example "Exec format error").
Result<SignedStart, std::string> start_awaiting_sign(const std::filesystem::path& program);

// Waits at most `limit` for the sign. Without it, the program (and its process group) is ended
// and waited for, and the text says what happened ("it ended with exit code 1", ...).
Result<void, std::string> await_start_sign(SignedStart& started, std::chrono::milliseconds limit);

}  // namespace tovimar::app::services
