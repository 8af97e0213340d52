// Fuzz target: the control-message parser, the reading rules and the writer.
//
// The input is one control payload as a receiver might send it. Whatever it is, parsing either
// refuses it as "a control message that is not JSON" or gives a value that every reading rule can
// read and that comes back unchanged after being written as a frame and parsed again. The same
// bytes, put into a text member of a message of our own (the way a sender name or a typed code
// travels), must always give a frame that parses: the writer never emits invalid JSON.
//
// Seeds in corpus/control_message: real receiver messages (hello, ready, pair_result, accept,
// stats, keyframe, bye), the member-rule edge cases, non-ASCII names, non-JSON text and nesting
// bombs.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/link/control_message.hpp"
#include "core/link/frames.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

nlohmann::json parse_frame(const tovimar::FrameBytes& frame) {
    require(frame.size() >= tovimar::kFrameHeaderSize && frame[0] == tovimar::kControlFrameType);
    const std::size_t length = (std::size_t{frame[1]} << 24) | (std::size_t{frame[2]} << 16) |
                               (std::size_t{frame[3]} << 8) | frame[4];
    require(length == frame.size() - tovimar::kFrameHeaderSize);
    auto value =
        tovimar::parse_control_payload(std::span(frame).subspan(tovimar::kFrameHeaderSize));
    require(value.has_value());
    return std::move(value).value();
}

void check_reading_rules(const nlohmann::json& message) {
    const std::string type = tovimar::message_type(message);
    require(type.empty() || (message.is_object() && message["t"] == type));

    const tovimar::ReceiverStats stats = tovimar::read_receiver_stats(message);
    if (!message.is_object() || !message.contains("decode_ms")) {
        require(stats.decode_ms == -1);
    }
    if (!message.is_object() || !message.contains("dropped")) {
        require(stats.dropped == 0);
    }
    if (!message.is_object() || !message.contains("fps")) {
        require(stats.fps == 0.0);
    }
    if (tovimar::flag_member(message, "ok")) {
        require(message["ok"] == true);
    }
    if (!message.is_object() || !message.contains("video") || !message["video"].is_array()) {
        require(tovimar::read_video_codecs(message) == std::vector<std::string>{"h264"});
    }
    (void)tovimar::text_member(message, "reason");
    (void)tovimar::optional_text_member(message, "id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);

    const auto message = tovimar::parse_control_payload(payload);
    if (message.has_value()) {
        check_reading_rules(message.value());
        require(parse_frame(tovimar::write_control_frame(message.value())) == message.value());
    } else {
        require(tovimar::link_error_message(message.error()) ==
                "protocol error: a control message that is not JSON");
    }

    const nlohmann::json own = {{"name", std::string(payload.begin(), payload.end())},
                                {"t", "hello"}};
    require(tovimar::message_type(parse_frame(tovimar::write_control_frame(own))) == "hello");
    return 0;
}
