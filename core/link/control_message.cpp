/*
 * Reads members of control messages without ever failing: each reader looks its member up through
 * find_member, which yields nullptr for a missing name or a message that is not an object, then
 * takes the value only if it has the JSON kind the reader wants, else a fallback. The text readers
 * all go through optional_text_member. read_receiver_stats combines three of the number readers,
 * and read_video_codecs uses the same lookup with h264 as its default.
 */
#include "core/link/control_message.hpp"

#include <limits>

namespace tovimar {
namespace {

// The member, or nullptr when the message is not an object or has no such member.
const nlohmann::json* find_member(const nlohmann::json& message, std::string_view name) {
    // Arrays, strings, numbers and null have no members to look up, so they give nullptr just like
    // a missing name.
    if (!message.is_object()) {
        return nullptr;
    }
    const auto found = message.find(name);
    // The pointer refers into message and stays valid only while message lives unchanged.
    return found == message.end() ? nullptr : &*found;
}

// The codec assumed for a receiver that does not list its codecs: every receiver decodes it.
constexpr const char* kDefaultReceiverCodec = "h264";

}  // namespace

std::string message_type(const nlohmann::json& message) {
    return text_member(message, "t");
}

std::string text_member(const nlohmann::json& message, std::string_view name) {
    // A missing member and an empty string both give "", so a caller that must tell them apart
    // uses optional_text_member.
    return optional_text_member(message, name).value_or(std::string());
}

std::optional<std::string> optional_text_member(const nlohmann::json& message,
                                                std::string_view name) {
    const nlohmann::json* member = find_member(message, name);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

bool flag_member(const nlohmann::json& message, std::string_view name) {
    const nlohmann::json* member = find_member(message, name);
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::int64_t signed_integer_member(const nlohmann::json& message, std::string_view name,
                                   std::int64_t fallback) {
    const nlohmann::json* member = find_member(message, name);
    if (member == nullptr) {
        return fallback;
    }
    // Non-negative integers are stored unsigned, so this branch catches them first;
    // 9223372036854775808, for one, exceeds the signed maximum and gives the fallback instead of a
    // wrapped negative value.
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : fallback;
    }
    // Only negative integers reach this branch; a fraction such as 12.5 fails both checks and gets
    // the fallback.
    if (member->is_number_integer()) {
        return member->get<std::int64_t>();
    }
    return fallback;
}

std::uint64_t unsigned_integer_member(const nlohmann::json& message, std::string_view name,
                                      std::uint64_t fallback) {
    const nlohmann::json* member = find_member(message, name);
    if (member == nullptr) {
        return fallback;
    }
    if (member->is_number_unsigned()) {
        return member->get<std::uint64_t>();
    }
    // A negative integer such as -3 has no unsigned value and gives the fallback.
    if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        return value >= 0 ? static_cast<std::uint64_t>(value) : fallback;
    }
    return fallback;
}

double number_member(const nlohmann::json& message, std::string_view name, double fallback) {
    const nlohmann::json* member = find_member(message, name);
    // Integers are converted to double, so very large ones may lose precision.
    return member != nullptr && member->is_number() ? member->get<double>() : fallback;
}

ReceiverStats read_receiver_stats(const nlohmann::json& message) {
    // The fallbacks come from a default ReceiverStats, so an absent member keeps the struct's own
    // default.
    const ReceiverStats unknown;
    return ReceiverStats{
        .decode_ms = signed_integer_member(message, "decode_ms", unknown.decode_ms),
        .dropped = unsigned_integer_member(message, "dropped", unknown.dropped),
        .fps = number_member(message, "fps", unknown.fps),
    };
}

std::vector<std::string> read_video_codecs(const nlohmann::json& hello) {
    const nlohmann::json* video = find_member(hello, "video");
    if (video == nullptr || !video->is_array()) {
        // Only a missing or non-array member defaults; an empty array gives an empty list.
        return {kDefaultReceiverCodec};
    }
    std::vector<std::string> codecs;
    for (const nlohmann::json& element : *video) {
        if (element.is_string()) {
            codecs.push_back(element.get<std::string>());
        }
    }
    return codecs;
}

}  // namespace tovimar
