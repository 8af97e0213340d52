// A start of the program while an update is being installed (update_lock.hpp).
//
// Before it looks at the single-instance lock, a start waits while an update holds the update
// lock, at most kUpdateWaitLimit, and says so in the log; it then holds the lock shared until it
// owns the instance or has handed over. A start whose own program file an update has moved away
// (it was started from the installation just before the swap, or from a new version that was
// rolled back) starts the installed program in its place, with the same arguments.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/update_lock.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::shell {

// As long as the updater may wait for the old program to end (120 s) and for the new one's sign
// (60 s); the unpacking between the two takes seconds.
inline constexpr std::chrono::seconds kUpdateWaitLimit{180};
// The error of a start whose wait for an update ran out.
inline constexpr std::string_view kUpdateNotEndedText =
    "an update is being installed and did not end within 180 s";

// The start's turn: the lock, held until released; the error text when the start cannot go on
// (the update did not end in time, or the lock cannot be taken). Replaces this process with the
// installed program when an update moved this one away (returns only when that fails).
// `on_wait` is called once when the wait for an update begins.
Result<UpdateLock, std::string> wait_for_update_turn(char** argv,
                                                     const std::function<void()>& on_wait = {});

}  // namespace tovimar::app::shell
