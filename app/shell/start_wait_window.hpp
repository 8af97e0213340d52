// The small window of a start that waits before it can start, and the dialog of one that gives up
// (the texts: start_wait.hpp). GTK must be initialised; everything runs on the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "app/core/shell_port.hpp"
#include "app/shell/start_wait.hpp"

namespace tovimar::app::shell {

// Tells, from any thread, that the start now waits for `wait`.
using StartWaitNotice = std::function<void(StartWait wait)>;

// Runs `step` on a thread of its own while this thread runs GTK's loop. Once `step` tells that it
// waits, a window says what for (after kStartWaitShowAfter, so that a short wait shows nothing),
// until `step` has returned; the window is gone when this returns.
void run_showing_wait(TrayLanguage language,
                      const std::function<void(const StartWaitNotice& notice)>& step);

// Shows why the start gave up, and returns once the person has closed the dialog.
void show_start_failure(std::string_view reason, TrayLanguage language);

}  // namespace tovimar::app::shell
