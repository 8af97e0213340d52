// The cast errors the engine makes from the failures of the parts it calls, with their exact texts.
#pragma once

#include "core/link/link_error.hpp"
#include "core/sender/cast_types.hpp"

namespace tovimar {

// Messages of the engine's own failures; the application shows them as they are.
inline constexpr const char* kCastThreadCrashed = "the cast thread crashed";
inline constexpr const char* kStoppedMessage = "stopped";
inline constexpr const char* kNoPictureMessage =
    "no picture from the screen (is it locked, or the window gone?)";
inline constexpr const char* kReceiverUnreachable = "the receiver could not be reached again";
inline constexpr const char* kSourceWentAway = "the captured window or screen went away";

// A refusal or a failed pairing passes the receiver's own reason word on as the kind; the other
// link failures become "code_required", "receiver_changed", "protocol" and "network". The message
// is the link error's display text.
CastError link_error_to_cast_error(const LinkError& error);

}  // namespace tovimar
