// Fuzz target: read_frame over whatever bytes a receiver might send.
//
// The input is the byte stream as it arrives after the TLS handshake. The target reads it the way
// the session's reader does, one read_frame call after another until the stream ends or fails, and
// checks what the reader promises: it never crashes, never reads past the end, returns only JSON
// values that survive being written and read again, and fails only with a protocol or network
// error. Run it with -malloc_limit_mb=9 to also hold it to its allocation bound (a frame may make
// the reader allocate at most 8 MiB).
//
// Seeds in corpus/frame_reader: a real session's traffic, a truncated header, oversize control and
// media lengths, a zero-length control frame, non-JSON text, a 64 KiB nesting bomb, unknown frame
// types and a stream that stops inside a payload.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/link/control_message.hpp"
#include "core/link/frames.hpp"
#include "core/link/testing/memory_read_stream.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What the session does with every message: take its type and read the members it knows.
void read_like_the_session(const nlohmann::json& message) {
    (void)tovimar::message_type(message);
    (void)tovimar::read_receiver_stats(message);
    (void)tovimar::read_video_codecs(message);
    (void)tovimar::flag_member(message, "ok");
    (void)tovimar::text_member(message, "reason");
    (void)tovimar::optional_text_member(message, "id");
}

asio::awaitable<void> read_until_done(tovimar::testing::MemoryReadStream& stream,
                                      std::size_t size) {
    for (;;) {
        const auto outcome = co_await tovimar::read_frame(stream);
        require(stream.consumed() <= size);
        if (!outcome) {
            const auto& error = outcome.error();
            require(error.is<tovimar::LinkError::Protocol>() ||
                    error.is<tovimar::LinkError::Network>());
            co_return;
        }
        if (!outcome->has_value()) {
            co_return;
        }
        const nlohmann::json& message = outcome->value();
        read_like_the_session(message);

        const tovimar::FrameBytes written = tovimar::write_control_frame(message);
        const auto again =
            tovimar::parse_control_payload(std::span(written).subspan(tovimar::kFrameHeaderSize));
        require(again.has_value() && again.value() == message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    tovimar::testing::MemoryReadStream stream(io.get_executor(),
                                              std::vector<std::uint8_t>(data, data + size));
    asio::co_spawn(io, read_until_done(stream, size), asio::detached);
    io.run();
    return 0;
}
