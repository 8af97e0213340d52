// Frames: the only shape in which anything travels between the sender and a receiver.
//
// After the TLS handshake every control message (JSON), video packet and audio packet goes over the
// one TLS stream as a frame: a type byte, a big-endian 32-bit payload length, then the payload. The
// handshake and the streaming session are the only users of this file; nothing else touches the
// wire.
//
// What it promises:
// - Frames we write are built in one contiguous buffer, header and payload together, so that they
//   are queued and written as one unit without further copies.
// - Control messages we write are compact JSON with the members of every object in ascending byte
//   order of their names and non-ASCII text as UTF-8, which is what receivers expect to see.
// - read_frame never lets the peer decide how much we allocate: the length is checked on the header
//   before any payload byte is read or any buffer is made, media and unknown frames are dropped in
//   bounded chunks, and a control message nested deeper than any real one is refused before it can
//   exhaust the stack.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/link/link_error.hpp"

namespace tovimar {

// --- Frame constants --------------------------------------------------------------------------

// Type byte, then the payload length.
inline constexpr std::size_t kFrameHeaderSize = 5;
// Type byte of a JSON control message.
inline constexpr std::uint8_t kControlFrameType = 1;
// Type byte of a video packet: pts, key flag, one access unit.
inline constexpr std::uint8_t kVideoFrameType = 2;
// Type byte of an audio packet: pts, one AAC-LC frame.
inline constexpr std::uint8_t kAudioFrameType = 3;
// Largest control payload we accept; our own largest message, the offer, is a few hundred bytes.
inline constexpr std::uint32_t kMaxControlPayload = 65'536;
// Largest payload of any other frame type we accept (8 MiB), enough for any encoded picture.
inline constexpr std::uint32_t kMaxOtherPayload = 8'388'608;
// Bytes of a dropped frame read at a time, so that dropping never needs a buffer of its full size.
inline constexpr std::size_t kDiscardChunkSize = 65'536;
// Deepest nesting of arrays and objects we parse; real messages are at most 2 deep, and a deeper
// one could exhaust the stack of code that walks the value recursively (copying, comparing).
inline constexpr int kMaxControlDepth = 64;
// Bytes in front of a video packet's data: pts (8) and the key flag (1).
inline constexpr std::uint32_t kVideoPrefixSize = 9;
// Bytes in front of an audio packet's data: pts (8).
inline constexpr std::uint32_t kAudioPrefixSize = 8;
// The codec every receiver decodes, and our answer when nothing better is agreed.
inline constexpr std::string_view kFallbackCodec = "h264";

// One complete frame, header and payload, ready to be queued and written.
using FrameBytes = std::vector<std::uint8_t>;

// --- Writing ----------------------------------------------------------------------------------

// The complete type-1 frame of a control message. Never fails: text that is not valid UTF-8 is
// written with U+FFFD in place of each bad byte, so the receiver always gets valid JSON.
FrameBytes write_control_frame(const nlohmann::json& message);

// The complete type-2 frame of one encoded access unit; pts in microseconds of the cast's clock.
FrameBytes build_video_frame(std::uint64_t pts, bool key, std::span<const std::uint8_t> data);

// The complete type-3 frame of one AAC-LC frame (no ADTS header); pts as for video.
FrameBytes build_audio_frame(std::uint64_t pts, std::span<const std::uint8_t> data);

// The video codec to offer: the first of our preferences (most preferred first) that the receiver
// also decodes, compared byte for byte; "h264" when either list is empty or nothing matches.
std::string choose_codec(std::span<const std::string> preference,
                         std::span<const std::string> offered);

// --- Reading ----------------------------------------------------------------------------------

struct FrameHeader {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

// Decodes a frame header and checks its length against the limit of its type:
// LinkError::Protocol "a message of {} bytes" when it is larger.
LinkResult<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes);

// A control payload as a JSON value of any kind: exactly one JSON value in UTF-8, optionally
// surrounded by blanks, tabs, carriage returns and line feeds, nested at most kMaxControlDepth
// deep, numbers within the range of a double. Anything else, an empty payload included, is
// LinkError::Protocol "a control message that is not JSON".
LinkResult<nlohmann::json> parse_control_payload(std::span<const std::uint8_t> payload);

// True for the errors with which a stream tells that the peer has ended it: the end of a plain
// stream, and a TLS stream that stops without the TLS closing message.
bool is_end_of_stream(const std::error_code& error);

// What read_frame gives on success: the next control message, or nothing when the stream ended at
// or inside a frame header.
using ControlMessage = std::optional<nlohmann::json>;

// Reads frames until the next control message and returns it, whatever JSON value it is. Video,
// audio and frames of unknown types are read and dropped inside the call. The stream ending before
// a whole header is the end of the stream, not an error; the stream ending inside a payload, or any
// other read failure, is LinkError::Network with the I/O error's text. After an error the caller
// must not read the stream again. Works over any AsyncReadStream: a TLS stream, a plain socket, or
// an in-memory stream in tests.
//
// Frame layout (integers big-endian, no padding):
//   offset  size    field
//   0       1       type     1 control, 2 video, 3 audio (others are dropped)
//   1       4       length   payload bytes that follow (at most 65,536 for type 1, else 8,388,608)
//   5       length  payload
template <class AsyncReadStream>
asio::awaitable<LinkResult<ControlMessage>> read_frame(AsyncReadStream& stream) {
    std::array<std::uint8_t, kFrameHeaderSize> header_bytes{};
    std::vector<std::uint8_t> payload;
    std::error_code error;
    for (;;) {
        co_await asio::async_read(stream, asio::buffer(header_bytes),
                                  asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (is_end_of_stream(error)) {
                co_return ControlMessage{};
            }
            co_return unexpected(network_error_from_io(error));
        }
        auto header = decode_frame_header(header_bytes);
        if (!header) {
            co_return unexpected(std::move(header).error());
        }

        if (header->type == kControlFrameType) {
            payload.resize(header->length);
            if (!payload.empty()) {
                co_await asio::async_read(stream, asio::buffer(payload),
                                          asio::redirect_error(asio::use_awaitable, error));
                if (error) {
                    co_return unexpected(network_error_from_io(error));
                }
            }
            auto message = parse_control_payload(payload);
            if (!message) {
                co_return unexpected(std::move(message).error());
            }
            co_return ControlMessage{std::move(message).value()};
        }

        // Media or an unknown type: read it through a bounded buffer and forget it.
        std::uint32_t left = header->length;
        while (left > 0) {
            payload.resize(std::min<std::size_t>(left, kDiscardChunkSize));
            co_await asio::async_read(stream, asio::buffer(payload),
                                      asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return unexpected(network_error_from_io(error));
            }
            left -= static_cast<std::uint32_t>(payload.size());
        }
    }
}

}  // namespace tovimar
