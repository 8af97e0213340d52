/*
 * Turns a cast status event into the one-line text the application logs. cast_event_text visits
 * the variant and picks one branch per event kind at compile time. Strings go through quoted_text,
 * integers through std::to_string, the frame rate through float_text and flags through bool_text.
 */
#include "core/sender/cast_event.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace tovimar {

namespace {

// Shortest text that reads back as the same double, with ".0" on whole numbers so that a frame
// rate always reads as a fraction ("30.0"); "NaN" and "inf" for the values that are not finite.
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // A result with no point and no exponent gets ".0" appended: 30 reads "30.0". Results such as
    // "29.5" and "1e+20" are left as they are.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string cast_event_text(const CastEvent& event) {
    using namespace cast_event;
    // The lambda is generic, so the if-constexpr chain compiles only the branch whose type matches
    // the held alternative.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Connecting>) {
                return "Connecting";
            } else if constexpr (std::is_same_v<E, NeedsCode>) {
                return "NeedsCode";
            } else if constexpr (std::is_same_v<E, Casting>) {
                return "Casting { receiver: " + quoted_text(e.receiver) +
                       ", width: " + std::to_string(e.width) +
                       ", height: " + std::to_string(e.height) +
                       ", format: " + quoted_text(e.format) + " }";
            } else if constexpr (std::is_same_v<E, Reconnecting>) {
                return "Reconnecting(" + quoted_text(e.reason) + ")";
            } else if constexpr (std::is_same_v<E, Reconnected>) {
                return "Reconnected";
            } else if constexpr (std::is_same_v<E, Receiver>) {
                // decode_ms defaults to -1 and prints as "-1" when the receiver has not reported
                // it.
                return "Receiver { decode_ms: " + std::to_string(e.decode_ms) +
                       ", dropped: " + std::to_string(e.dropped) + ", fps: " + float_text(e.fps) +
                       " }";
            } else if constexpr (std::is_same_v<E, Bitrate>) {
                return "Bitrate(" + std::to_string(e.bps) + ")";
            } else if constexpr (std::is_same_v<E, Still>) {
                // The std::string wrapper is needed because adding a const char* to a string
                // literal does not concatenate.
                return std::string("Still(") + bool_text(e.still) + ")";
            } else if constexpr (std::is_same_v<E, SourceLost>) {
                return "SourceLost";
            } else if constexpr (std::is_same_v<E, Switched>) {
                return "Switched";
            } else if constexpr (std::is_same_v<E, SwitchFailed>) {
                return "SwitchFailed(" + quoted_text(e.reason) + ")";
            } else if constexpr (std::is_same_v<E, ScreenLocked>) {
                return std::string("ScreenLocked(") + bool_text(e.locked) + ")";
            } else {
                // Any alternative without its own branch lands here and fails to compile, so every
                // kind must be handled above.
                static_assert(std::is_same_v<E, Ended>);
                return "Ended(" + quoted_text(e.reason) + ")";
            }
        },
        event);
}

}  // namespace tovimar
