// Starting, stopping and switching a cast, and delivering the pairing code.
//
// `start_casting` turns a start request and the stored settings into a cast configuration, starts
// the engine with the application's status and code callbacks, keeps the running cast's stop
// flag, switch slot and pairing-code sender in `Casting`, and hands the engine's handle to a
// watcher thread (cast_watcher.hpp) that ends the cast's life in the application. The page's
// start_cast and the tray's own start both come here; the check for a running cast and the filling
// of the slots are one step, so two starts at once give one cast and one "already casting".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"

namespace tovimar::app {

// The page's start request.
struct StartArgs {
    std::string id;                       // the receiver's id
    std::string ip;                       // an IPv4 or IPv6 literal (no brackets; a zone
                                          // only on a link-local address)
    std::uint16_t port = 0;               // the receiver's port
    std::optional<std::string> password;  // nothing, null or "" for none
    std::string kind;                     // "window" for a window, else a monitor
    std::string value;                    // a part of the window's title, or the monitor's index
};

// The request from the command's "args" object, or the shell's invalid-args text for "args".
Result<StartArgs, std::string> read_start_args(const CommandArgs& args);

// Who asked for the cast: a cast the tray started shows the window when it fails, as the user may
// not be looking at it.
enum class StartedBy { Page, Tray };

// The answer to a start once the program is ending.
inline constexpr const char* kAppClosingText = "the application is closing";

// Starts a cast; "already casting", "unknown encoder", "bad address" (followed by what is wrong
// when a zone names no interface or stands where none may, see receiver_address.hpp), the folder's
// text, or kAppClosingText once the application is closing (no cast starts after Quit).
Result<void, std::string> start_casting(const AppHandle& app, StartArgs args,
                                        StartedBy started_by = StartedBy::Page);

// Stops the running cast (if any) and ends a pending pairing-code wait. The page's stop_cast, the
// tray's stop and quitting all come here. Never fails.
void stop_cast(AppContext& app);
inline void stop_casting(AppContext& app) {
    stop_cast(app);
}

// Asks the running cast to cast another source: "no window named" or "no cast is running".
Result<void, std::string> switch_source(AppContext& app, const std::string& kind,
                                        const std::string& value);

// Delivers the typed code (white space trimmed), or "no code" for nothing. Never fails.
void submit_code(AppContext& app, const std::optional<std::string>& code);

// A monitor's index from its text: an optional "+" and digits only; anything else is 0.
std::uint64_t monitor_index_from_text(std::string_view text);

// The source a kind and a value name ("window" and a title part, or a monitor index).
CaptureSource source_from_request(const std::string& kind, const std::string& value);

// The name the sender introduces itself by: COMPUTERNAME, else the host name, else "Computer".
std::string sender_name();

}  // namespace tovimar::app
