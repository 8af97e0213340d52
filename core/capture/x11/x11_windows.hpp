// The windows of an X desktop as the window list and the window resolver see them.
//
// With a window manager the windows are its managed clients (`_NET_CLIENT_LIST`, in the manager's
// order); without one they are the top-level windows, topmost first. Each entry says whether the
// window is shown (mapped, or minimised by the window manager), whether it is a tool window
// (override-redirect, or a helper type in `_NET_WM_WINDOW_TYPE`) or a child window (transient for
// another), which process owns it (X-Resource client ids, else `_NET_WM_PID`) and its title
// (`_NET_WM_NAME` in UTF-8, else `WM_NAME`). A window that vanishes while it is read is left out.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/capture/capture_source.hpp"
#include "core/capture/source_lists.hpp"
#include "core/common/result.hpp"

namespace tovimar {

Result<std::vector<WindowEntry>, CaptureError> enumerate_windows(Display* display);

// The process that owns `window`; nothing when neither the server nor the window tells.
std::optional<std::uint32_t> window_process_id(Display* display, Window window);

}  // namespace tovimar
