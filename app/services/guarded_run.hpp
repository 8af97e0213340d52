// Running a program that must leave nothing behind, even when this process is ended meanwhile.
//
// The updater tries a newly unpacked program before it trusts it (start_sign.hpp). That program
// may leave children of its own running that hold its output open, or hang; and the updater may
// itself be ended in the middle, by any signal including SIGKILL. So the program runs under a
// guard: a forked copy of this process (it never executes anything) that leads a session and
// process group of its own, starts the program in that group and waits for one of two things:
//   - the program ends: the guard passes on its wait status, then kills its whole group, itself
//     and whatever the program left running in it;
//   - this process is gone (the kernel closes our end of the guard's socket however we end): the
//     guard kills its whole group.
// This process kills the group itself when the limit passes. The answer is taken once the program
// has ended: the output read until then and what is left in the pipe, never waiting for the pipe to
// close (a child that the program left behind may hold it open).
//
// The program also gets PR_SET_PDEATHSIG SIGKILL towards the guard, so a guard killed on its own
// takes the program with it (though not the program's children). What no group kill reaches is a
// process that the program moved into a session or group of its own (setsid, setpgid): only a
// cgroup would hold those.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar::app::services {

struct GuardedOutcome {
    // False: it still ran at the limit, and was ended with its group.
    bool ended = false;
    // The wait status when it ended.
    int status = 0;
    // Its standard output, up to the run's limit.
    std::string output;
};

// Runs the program with the arguments (standard input and error on /dev/null, the default signal
// handling, no descriptor of ours) and waits at most `limit` for its end; nothing it started is
// left running when this returns. The system's text when it cannot be started ("Exec format
// error").
Result<GuardedOutcome, std::string> run_guarded(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds limit,
                                                std::size_t output_limit);

}  // namespace tovimar::app::services
