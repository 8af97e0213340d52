// A cast's status on its way to the page, and the end of its life in the application.
//
// The status callback (`make_status_callback`) runs on the engine's threads, several at once: it
// logs each event (never the receiver's statistics, which come several times a second), moves the
// main window (shown when a pairing code is needed, minimised when casting starts if the user
// wants that, brought back when the source is lost or the cast ends other than by a stop), sends
// the page a "status" event and refreshes the tray. `watch_cast`, on a thread of its own per cast,
// waits for the one result, removes the cast marker, empties `Casting` (only the slots that still
// hold its own cast) as soon as the result is in, counts the end's usage words, and for a failure
// logs it, asks for a failure report, brings the window back and tells the page "failed".
//
// Window titles never reach the log: where a capture error names the window it looked for, the
// log keeps what kind of failure it was and leaves the title out.
#pragma once

#include <memory>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "core/sender/cast_event.hpp"
#include "core/sender/cast_handle.hpp"

namespace tovimar::app {

// The page's "status" payload for an event, keys in byte order.
Json status_payload(const CastEvent& event);
// The "failed" payload of a cast that ended with an error.
Json failed_payload(const CastError& error);

// The log line of an event: its text form, with window titles left out. Receiver statistics have
// none (nothing).
std::optional<std::string> event_log_text(const CastEvent& event);

// A capture error's text without the window title it may carry.
std::string without_window_title(const std::string& text);

// The status callback of one cast; `minimize_on_cast` as it was when the cast started.
StatusCallback make_status_callback(const AppHandle& app, bool minimize_on_cast);

// What a cast put into `Casting`, so that its watcher empties only its own slots.
struct CastIdentity {
    StopFlag stop;
    SwitchSlot switch_slot;
    const CodeChannel::Sender* code_tx = nullptr;  // compared, never used
};

// Empties the slots of `Casting` that still hold this cast: stop, then switch, then code.
void clear_cast_slots(AppContext& app, const CastIdentity& own);

// The watcher thread's body. A tray-started cast that fails shows the window (unless stopped).
void watch_cast(AppHandle app, CastHandle handle, CastIdentity own, bool started_by_tray);

}  // namespace tovimar::app
