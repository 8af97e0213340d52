// read_frame over an in-memory stream (exact control of where the bytes stop and how the stream
// ends) and over a real socket pair.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <limits>
#include <string>
#include <vector>

#include "core/link/control_message.hpp"
#include "core/link/frames.hpp"
#include "core/link/testing/memory_read_stream.hpp"

namespace tovimar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A header claiming `length` payload bytes, followed by `payload` (which may be shorter).
Bytes raw_frame(std::uint8_t type, std::uint32_t length, const Bytes& payload = {}) {
    // The length goes out most significant byte first, so 20 becomes 00 00 00 14; a short payload
    // models a stream that stops inside a frame.
    Bytes frame = {type, static_cast<std::uint8_t>(length >> 24),
                   static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The header's length is taken from the text, so header and payload always agree.
Bytes control_frame(std::string_view text) {
    return raw_frame(kControlFrameType, static_cast<std::uint32_t>(text.size()),
                     Bytes(text.begin(), text.end()));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// One outcome of read_frame as text: "message <json>", "end" or "error <display text>".
std::string describe(const LinkResult<ControlMessage>& outcome) {
    // A failed LinkResult is an error, an empty optional is the clean end of the stream, and
    // anything else is a parsed message.
    if (!outcome) {
        return "error " + link_error_message(outcome.error());
    }
    return outcome->has_value() ? "message " + outcome->value().dump() : "end";
}

struct Reading {
    std::vector<std::string> outcomes;
    // Bytes the memory stream handed out, which shows whether a refused payload was left unread.
    std::size_t consumed = 0;
};

// Calls read_frame until the stream ends or fails, the way the session's reader does.
template <class Stream>
asio::awaitable<void> read_until_done(Stream& stream, std::vector<std::string>& outcomes) {
    for (;;) {
        const auto outcome = co_await read_frame(stream);
        outcomes.push_back(describe(outcome));
        // The first error or end stops the loop, so each outcome list ends with exactly one "end"
        // or "error ..." entry.
        if (!outcome || !outcome->has_value()) {
            co_return;
        }
    }
}

// end is the error code the memory stream reports once its bytes run out (plain eof, TLS
// truncation or reset); max_read caps the bytes handed out per read.
Reading read_all(Bytes bytes, std::error_code end = asio::error::eof,
                 std::size_t max_read = std::numeric_limits<std::size_t>::max()) {
    asio::io_context io;
    testing::MemoryReadStream stream(io.get_executor(), std::move(bytes), end, max_read);
    Reading reading;
    asio::co_spawn(io, read_until_done(stream, reading.outcomes), asio::detached);
    // Returns once the single coroutine is done, since nothing else has work on io.
    io.run();
    reading.consumed = stream.consumed();
    return reading;
}

const std::string kPing = R"(message {"t":"ping"})";
const std::string kNotJson = "error protocol error: a control message that is not JSON";

TEST(FrameReaderTest, ControlFrameAtTheLimitIsReadOneByteMoreIsRefusedUnread) {
    // Two quotes around kMaxControlPayload - 2 letters make a JSON string of exactly
    // kMaxControlPayload bytes; over_limit is one byte longer.
    const std::string at_limit = "\"" + std::string(kMaxControlPayload - 2, 'a') + "\"";
    const Reading accepted = read_all(control_frame(at_limit));
    ASSERT_EQ(accepted.outcomes.size(), 2u);
    EXPECT_EQ(accepted.outcomes[0], "message " + at_limit);
    EXPECT_EQ(accepted.outcomes[1], "end");

    const std::string over_limit = "\"" + std::string(kMaxControlPayload - 1, 'a') + "\"";
    const Reading refused = read_all(control_frame(over_limit));
    EXPECT_EQ(refused.outcomes,
              std::vector<std::string>{"error protocol error: a message of 65537 bytes"});
    // Only the header was consumed: the oversized payload is refused from its claimed length
    // without being read.
    EXPECT_EQ(refused.consumed, kFrameHeaderSize);
}

TEST(FrameReaderTest, MediaFrameAtTheLimitIsDroppedOneByteMoreIsRefusedUnread) {
    // A media frame of exactly kMaxOtherPayload is read through and gives no outcome; the ping
    // after it shows the reader stayed in step.
    const Bytes at_limit =
        join({raw_frame(kVideoFrameType, kMaxOtherPayload, Bytes(kMaxOtherPayload, 0x5A)),
              control_frame(R"({"t":"ping"})")});
    const Reading dropped = read_all(at_limit);
    EXPECT_EQ(dropped.outcomes, (std::vector<std::string>{kPing, "end"}));
    EXPECT_EQ(dropped.consumed, at_limit.size());

    const Reading refused = read_all(
        raw_frame(kVideoFrameType, kMaxOtherPayload + 1, Bytes(kMaxOtherPayload + 1, 0x5A)));
    EXPECT_EQ(refused.outcomes,
              std::vector<std::string>{"error protocol error: a message of 8388609 bytes"});
    EXPECT_EQ(refused.consumed, kFrameHeaderSize);
}

TEST(FrameReaderTest, MediaAndUnknownFrameTypesAreSkipped) {
    // None of these types produces an outcome, whether with a 10-byte payload or with none.
    for (const std::uint8_t type : {0, 2, 3, 4, 255}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Reading reading =
            read_all(join({raw_frame(type, 10, Bytes(10, 0x01)), raw_frame(type, 0),
                           control_frame(R"({"t":"ping"})")}));
        EXPECT_EQ(reading.outcomes, (std::vector<std::string>{kPing, "end"}));
    }
}

TEST(FrameReaderTest, AnyJsonValueIsAMessageButAnEmptyPayloadIsNot) {
    // An empty payload and cut-off JSON are both refused as not JSON.
    EXPECT_EQ(read_all(control_frame("")).outcomes, std::vector<std::string>{kNotJson});
    EXPECT_EQ(read_all(control_frame("{\"t\":")).outcomes, std::vector<std::string>{kNotJson});

    const Reading reading = read_all(join({control_frame("[1,2]"), control_frame("7")}));
    EXPECT_EQ(reading.outcomes, (std::vector<std::string>{"message [1,2]", "message 7", "end"}));
    // A message need not be an object; message_type of an array is empty.
    EXPECT_EQ(message_type(nlohmann::json::parse("[1,2]")), "");
}

struct EndCase {
    const char* name;
    Bytes bytes;
    std::error_code end;
    std::string outcome;
};

TEST(FrameReaderTest, WhereTheStreamStopsDecidesBetweenEndAndError) {
    const std::error_code eof = asio::error::eof;
    const std::error_code truncated = asio::ssl::error::stream_truncated;
    const std::error_code reset = asio::error::connection_reset;
    // Fewer bytes than a full header.
    const Bytes three_header_bytes = {kControlFrameType, 0, 0};
    // Stopping before a header or inside one is an end, even when TLS reports stream_truncated.
    // Stopping inside a payload, or after a header with no payload, is a network error carrying
    // the stream's code. A reset is an error even inside a header.
    const EndCase cases[] = {
        {"nothing at all", {}, eof, "end"},
        {"three header bytes", three_header_bytes, eof, "end"},
        {"three header bytes, TLS without close_notify", three_header_bytes, truncated, "end"},
        {"half a control payload", raw_frame(kControlFrameType, 20, Bytes(10, ' ')), eof,
         "error network error: " + eof.message()},
        {"half a video payload, TLS", raw_frame(kVideoFrameType, 20, Bytes(10, 0)), truncated,
         "error network error: " + truncated.message()},
        {"a header, then nothing", raw_frame(kAudioFrameType, 20), eof,
         "error network error: " + eof.message()},
        {"connection reset in the header", three_header_bytes, reset,
         "error network error: " + reset.message()},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.bytes, c.end).outcomes, std::vector<std::string>{c.outcome});
    }
}

TEST(FrameReaderTest, FramesSplitAcrossShortReadsAreReassembled) {
    const std::uint8_t unit[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const FrameBytes video = build_video_frame(90'000, true, unit);
    const FrameBytes audio = build_audio_frame(90'000, unit);
    const Bytes stream = join({Bytes(video.begin(), video.end()), control_frame(R"({"t":"ping"})"),
                               Bytes(audio.begin(), audio.end()), raw_frame(9, 3, {7, 7, 7}),
                               control_frame(R"({"reason":"replaced","t":"bye"})")});
    // Each max_read splits headers and payloads at different places, and 1 splits every header
    // byte by byte; the skipped video, audio and type 9 frames must leave the outcomes unchanged.
    for (const std::size_t max_read : {1, 2, 5, 7, 64}) {
        SCOPED_TRACE(max_read);
        EXPECT_EQ(
            read_all(stream, asio::error::eof, max_read).outcomes,
            (std::vector<std::string>{kPing, R"(message {"reason":"replaced","t":"bye"})", "end"}));
    }
}

// A real local socket: the writer sends a large media frame between two messages and closes.
TEST(FrameReaderTest, RealSocketCarriesMessagesAroundMediaUntilTheWriterCloses) {
    asio::io_context io;
    asio::local::stream_protocol::socket reader(io);
    asio::local::stream_protocol::socket writer(io);
    asio::local::connect_pair(reader, writer);

    // The unit alone is three kDiscardChunkSize chunks and 17 bytes, so the video payload runs
    // past three chunks.
    const Bytes big_unit(3 * kDiscardChunkSize + 17, 0x33);
    const FrameBytes video = build_video_frame(1, true, big_unit);
    const FrameBytes hello = write_control_frame({{"t", "hello"}, {"name", "TV"}});
    const FrameBytes bye = write_control_frame({{"t", "bye"}, {"reason", "done"}});

    // Writer and reader coroutines share one io_context and interleave on it; shutdown_send after
    // the bye makes the reader see the end of the stream, which gives the final "end".
    auto write_all = [&]() -> asio::awaitable<void> {
        for (const FrameBytes* frame : {&hello, &video, &bye}) {
            co_await asio::async_write(writer, asio::buffer(*frame), asio::use_awaitable);
        }
        writer.shutdown(asio::socket_base::shutdown_send);
    };
    std::vector<std::string> outcomes;
    asio::co_spawn(io, write_all(), asio::detached);
    asio::co_spawn(io, read_until_done(reader, outcomes), asio::detached);
    io.run();

    // The video frame between the two messages gives no outcome.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{R"(message {"name":"TV","t":"hello"})",
                                        R"(message {"reason":"done","t":"bye"})", "end"}));
}

}  // namespace
}  // namespace tovimar
