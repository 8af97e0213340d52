#include "core/link/frames.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tovimar {
namespace {

void put_u32_be(FrameBytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_u64_be(FrameBytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The header of a frame with room for its whole payload. A payload that the 32-bit length cannot
// describe (4 GiB; encoded pictures are a few hundred kilobytes) would desynchronise the stream for
// the receiver, so it stops the program rather than go out with a wrong length.
FrameBytes start_frame(std::uint8_t type, std::size_t payload_size) {
    if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
        std::fputs("a frame payload fits in 32 bits\n", stderr);
        std::abort();
    }
    FrameBytes frame;
    frame.reserve(kFrameHeaderSize + payload_size);
    frame.push_back(type);
    put_u32_be(frame, static_cast<std::uint32_t>(payload_size));
    return frame;
}

// Walks a control payload without building it, to refuse nesting deeper than kMaxControlDepth
// before the real parse builds a value that recursive code could not walk.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool enter() { return ++depth_ <= kMaxControlDepth; }
    bool leave() {
        --depth_;
        return true;
    }

    int depth_ = 0;
};

LinkError not_json() {
    return LinkError::Protocol{"a control message that is not JSON"};
}

}  // namespace

// Control frame (type 1):
//   offset  size  field
//   0       1     type = 1
//   1       4     length = n, big-endian
//   5       n     compact JSON text, UTF-8
FrameBytes write_control_frame(const nlohmann::json& message) {
    // Compact, members in byte order (the object map compares names as unsigned bytes), non-ASCII
    // as UTF-8. Invalid UTF-8 in our own strings (a host name in a legacy encoding, say) must not
    // take the cast down: each bad byte becomes U+FFFD and the message still goes out.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    FrameBytes frame = start_frame(kControlFrameType, text.size());
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

// Video frame (type 2):
//   offset  size  field
//   0       1     type = 2
//   1       4     length = n + 9, big-endian
//   5       8     pts, microseconds, big-endian
//   13      1     flags: 1 key frame, 0 otherwise
//   14      n     one encoded access unit, as the encoder delivered it
FrameBytes build_video_frame(std::uint64_t pts, bool key, std::span<const std::uint8_t> data) {
    FrameBytes frame = start_frame(kVideoFrameType, data.size() + kVideoPrefixSize);
    put_u64_be(frame, pts);
    frame.push_back(key ? 1 : 0);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Audio frame (type 3):
//   offset  size  field
//   0       1     type = 3
//   1       4     length = n + 8, big-endian
//   5       8     pts, microseconds, big-endian
//   13      n     one AAC-LC frame, without any header
FrameBytes build_audio_frame(std::uint64_t pts, std::span<const std::uint8_t> data) {
    FrameBytes frame = start_frame(kAudioFrameType, data.size() + kAudioPrefixSize);
    put_u64_be(frame, pts);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

std::string choose_codec(std::span<const std::string> preference,
                         std::span<const std::string> offered) {
    for (const std::string& name : preference) {
        if (std::find(offered.begin(), offered.end(), name) != offered.end()) {
            return name;
        }
    }
    return std::string(kFallbackCodec);
}

LinkResult<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
    FrameHeader header;
    header.type = bytes[0];
    for (std::size_t i = 1; i < kFrameHeaderSize; ++i) {
        header.length = (header.length << 8) | bytes[i];
    }
    const std::uint32_t limit =
        header.type == kControlFrameType ? kMaxControlPayload : kMaxOtherPayload;
    if (header.length > limit) {
        return unexpected(
            LinkError::Protocol{"a message of " + std::to_string(header.length) + " bytes"});
    }
    return header;
}

LinkResult<nlohmann::json> parse_control_payload(std::span<const std::uint8_t> payload) {
    // One JSON value and nothing else. The parser on its own would skip a leading byte-order mark
    // and take a NUL byte for the end of the text, ignoring whatever follows it; neither can be
    // part of a JSON text (a NUL inside a string must be escaped).
    static constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
    if (payload.size() >= 3 && std::equal(payload.begin(), payload.begin() + 3, kByteOrderMark)) {
        return unexpected(not_json());
    }
    if (std::find(payload.begin(), payload.end(), std::uint8_t{0}) != payload.end()) {
        return unexpected(not_json());
    }
    DepthCheck depth_check;
    if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &depth_check)) {
        return unexpected(not_json());
    }
    nlohmann::json value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded()) {
        return unexpected(not_json());
    }
    return value;
}

bool is_end_of_stream(const std::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace tovimar
