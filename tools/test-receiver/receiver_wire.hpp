// The receiver's side of the frame format: it must read every frame type (the sender's own reader
// drops media), so it has a reader of its own that returns each frame whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tovimar::test_receiver {

// Largest payload the double accepts; anything larger ends the connection.
inline constexpr std::uint32_t kLargestPayload = 16 * 1024 * 1024;

struct RawFrame {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

inline std::uint64_t read_u64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// The next frame, or nothing with error set when the stream failed or ended.
//   offset 0 size 1 type | offset 1 size 4 length (big-endian) | offset 5 payload
template <class Stream>
asio::awaitable<std::optional<RawFrame>> read_raw_frame(Stream& stream, std::error_code& error) {
    std::array<std::uint8_t, 5> header{};
    co_await asio::async_read(stream, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return std::nullopt;
    }
    const std::uint32_t length = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                                 std::uint32_t{header[3]} << 8 | header[4];
    if (length > kLargestPayload) {
        error = std::make_error_code(std::errc::message_size);
        co_return std::nullopt;
    }
    RawFrame frame{header[0], std::vector<std::uint8_t>(length)};
    if (length > 0) {
        co_await asio::async_read(stream, asio::buffer(frame.payload),
                                  asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return std::nullopt;
        }
    }
    co_return frame;
}

}  // namespace tovimar::test_receiver
