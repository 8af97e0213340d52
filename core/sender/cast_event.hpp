// The cast engine's status events, as the application receives them through its status callback.
//
// Thirteen kinds, in a fixed order; the application logs each one by its text form and turns it
// into a "status" payload for the page. Events come from several engine threads with no common
// order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/common/quoted_text.hpp"

namespace tovimar {

namespace cast_event {

// The first event of every cast.
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
// The receiver asks for a pairing code; sent right before the code callback is called.
struct NeedsCode {
    friend bool operator==(const NeedsCode&, const NeedsCode&) = default;
};
// The receiver accepted the offer; width and height are the encoded picture size.
struct Casting {
    std::string receiver;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format;  // "h264" or "h265"
    friend bool operator==(const Casting&, const Casting&) = default;
};
// The link was lost; the engine tries to reach the receiver again.
struct Reconnecting {
    std::string reason;
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
// A new session replaced the lost one.
struct Reconnected {
    friend bool operator==(const Reconnected&, const Reconnected&) = default;
};
// The receiver's own statistics.
struct Receiver {
    std::int64_t decode_ms = -1;
    std::uint64_t dropped = 0;
    double fps = 0.0;
    friend bool operator==(const Receiver&, const Receiver&) = default;
};
// The video bitrate changed (bit/s); also sent once with the starting bitrate.
struct Bitrate {
    std::uint32_t bps = 0;
    friend bool operator==(const Bitrate&, const Bitrate&) = default;
};
// The picture has stood still (true) or moves again (false).
struct Still {
    bool still = false;
    friend bool operator==(const Still&, const Still&) = default;
};
// The captured window or screen went away; the last picture keeps being sent.
struct SourceLost {
    friend bool operator==(const SourceLost&, const SourceLost&) = default;
};
// A switch request was taken.
struct Switched {
    friend bool operator==(const Switched&, const Switched&) = default;
};
// The requested source gave no picture; the text is the capture error's display text.
struct SwitchFailed {
    std::string reason;
    friend bool operator==(const SwitchFailed&, const SwitchFailed&) = default;
};
// The session's screen was locked (true) or unlocked again (false).
struct ScreenLocked {
    bool locked = false;
    friend bool operator==(const ScreenLocked&, const ScreenLocked&) = default;
};
// A cast that reached Casting is over; always the last event, sent before the result.
struct Ended {
    std::string reason;
    friend bool operator==(const Ended&, const Ended&) = default;
};

}  // namespace cast_event

using CastEvent =
    std::variant<cast_event::Connecting, cast_event::NeedsCode, cast_event::Casting,
                 cast_event::Reconnecting, cast_event::Reconnected, cast_event::Receiver,
                 cast_event::Bitrate, cast_event::Still, cast_event::SourceLost,
                 cast_event::Switched, cast_event::SwitchFailed, cast_event::ScreenLocked,
                 cast_event::Ended>;

// The event's text form, as the application writes it to its log:
//   Connecting                     Casting { receiver: "TV", width: 1280, height: 720, format:
//   "h264" } Ended("stopped")               Receiver { decode_ms: 4, dropped: 0, fps: 29.5 }
//   Bitrate(8000000)               Still(true)
// Texts are quoted, with backslash escapes for quotes, backslashes and control characters.
std::string cast_event_text(const CastEvent& event);

}  // namespace tovimar
