// The reading rules for control messages from a receiver.
//
// Receivers are other programs, of other versions and makers, so every member is read leniently
// and the same way everywhere: a member that is missing or of the wrong JSON kind counts as empty,
// false or a stated default, never as an error. Names and "t" values are compared byte for byte,
// case-sensitive. The handshake and the streaming session read every received message through
// these functions and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovimar {

// The message's type: its member "t" when the message is an object and "t" is a string;
// otherwise the empty text, which matches no message.
std::string message_type(const nlohmann::json& message);

// A text member: taken when it is a JSON string, otherwise the empty text.
std::string text_member(const nlohmann::json& message, std::string_view name);

// A text member that may be absent ("id" of the receiver's hello): nothing unless a JSON string.
std::optional<std::string> optional_text_member(const nlohmann::json& message,
                                                std::string_view name);

// A flag member ("ok", "audio"): true only for the JSON literal true. The string "true", the
// number 1, false and a missing member are all false.
bool flag_member(const nlohmann::json& message, std::string_view name);

// A JSON integer within the signed 64-bit range, else the fallback (fractions, exponents, numbers
// out of range and non-numbers included).
std::int64_t signed_integer_member(const nlohmann::json& message, std::string_view name,
                                   std::int64_t fallback);

// A JSON integer within the unsigned 64-bit range, else the fallback (negative numbers included).
std::uint64_t unsigned_integer_member(const nlohmann::json& message, std::string_view name,
                                      std::uint64_t fallback);

// Any JSON number as a double (integers converted), else the fallback.
double number_member(const nlohmann::json& message, std::string_view name, double fallback);

// What a receiver reports about the cast while streaming ("stats").
struct ReceiverStats {
    // Milliseconds the receiver needs to decode a picture; -1 when it did not say.
    std::int64_t decode_ms = -1;
    // Pictures the receiver dropped; 0 when it did not say.
    std::uint64_t dropped = 0;
    // Pictures per second the receiver shows; 0 when it did not say.
    double fps = 0.0;

    bool operator==(const ReceiverStats&) const = default;
};

// The members "decode_ms", "dropped" and "fps" of a "stats" message, each read by its own rule.
ReceiverStats read_receiver_stats(const nlohmann::json& message);

// The codecs a receiver's "hello" says it decodes ("video"): the string elements of the array in
// order, other elements skipped; a missing member or one that is not an array means "h264" alone.
std::vector<std::string> read_video_codecs(const nlohmann::json& hello);

}  // namespace tovimar
