/*
 * Unit tests for the frame functions, covering both writing and reading. Built frames are checked
 * byte by byte against the documented layouts, and control text is checked for member order, UTF-8
 * output and replacement of bad bytes. Further tests cover choose_codec's matching order and the
 * per-type length limits of decode_frame_header. parse_control_payload is tested with tables of
 * accepted and refused texts, including nesting at, above and far beyond kMaxControlDepth.
 */
#include "core/link/frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tovimar {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Copies every byte, embedded NULs included, so string cases can be passed as payload spans.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The JSON text of a control frame, after checking its header.
std::string frame_text(const FrameBytes& frame) {
    EXPECT_GE(frame.size(), kFrameHeaderSize);
    EXPECT_EQ(frame[0], kControlFrameType);
    // Rebuilds the big-endian length and requires it to equal the bytes after the header.
    const std::uint32_t length = (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) |
                                 (std::uint32_t{frame[3]} << 8) | frame[4];
    EXPECT_EQ(length, frame.size() - kFrameHeaderSize);
    return {frame.begin() + kFrameHeaderSize, frame.end()};
}

TEST(FramesTest, VideoFrameOfAThreeByteKeyUnit) {
    const std::uint8_t unit[] = {0xAA, 0xBB, 0xCC};
    // Expected bytes: type 0x02, then length 0x0C = 3 data bytes + 9, then pts 1 as eight bytes,
    // then key flag 1, then the unit.
    EXPECT_THAT(build_video_frame(1, true, unit),
                ElementsAre(0x02, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x01, 0x01, 0xAA, 0xBB, 0xCC));
}

TEST(FramesTest, VideoAndAudioFramesCarryTheFullPts) {
    const std::uint8_t unit[] = {0x42};
    // Length 0x0A = 1 + 9. The pts appears most significant byte first, and the key flag is 0.
    EXPECT_THAT(build_video_frame(0x0102030405060708, false, unit),
                ElementsAre(0x02, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x00, 0x42));
    // Length 9 = 1 + 8 with no flag byte. An all-ones pts shows that all 64 bits are written.
    EXPECT_THAT(build_audio_frame(0xFFFFFFFFFFFFFFFF, unit),
                ElementsAre(0x03, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0x42));
    // Empty data still gives a full header and pts, with length 8.
    EXPECT_THAT(build_audio_frame(2, {}),
                ElementsAre(0x03, 0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x02));
}

TEST(FramesTest, KeepAliveIsTwelveBytesOfText) {
    const FrameBytes frame = write_control_frame({{"t", "ping"}});
    // 12 bytes of text plus the 5-byte header make 17.
    EXPECT_EQ(frame.size(), 17u);
    EXPECT_EQ(frame_text(frame), R"({"t":"ping"})");
}

TEST(FramesTest, ControlMessagesAreCompactWithMembersInByteOrder) {
    // Members are given out of order on purpose, so the output shows the sorting.
    json hello = {{"v", 1},
                  {"t", "hello"},
                  {"password", "s3cret"},
                  {"os", "windows"},
                  {"name", "Desk"},
                  {"id", "0011223344556677"},
                  {"app", "Tovimar Desktop 0.0.0"}};
    EXPECT_EQ(frame_text(write_control_frame(hello)),
              R"({"app":"Tovimar Desktop 0.0.0","id":"0011223344556677","name":"Desk",)"
              R"("os":"windows","password":"s3cret","t":"hello","v":1})");

    json offer = {
        {"t", "offer"},
        {"width", 1920u},
        {"height", 1080u},
        {"fps", 60u},
        {"bitrate", 8000000u},
        {"codec", "h264"},
        {"source", "screen"},
        {"audio",
         {{"sample_rate", 48000u}, {"codec", "aac"}, {"config", "1190"}, {"channels", 2u}}}};
    // The nested audio object is sorted too, and unsigned values are written as plain integers.
    EXPECT_EQ(frame_text(write_control_frame(offer)),
              R"({"audio":{"channels":2,"codec":"aac","config":"1190","sample_rate":48000},)"
              R"("bitrate":8000000,"codec":"h264","fps":60,"height":1080,"source":"screen",)"
              R"("t":"offer","width":1920})");
}

TEST(FramesTest, NonAsciiNamesSortByTheirBytesAndTravelAsUtf8) {
    // "é" is C3 A9 and "日" is E6 97 A5: both sort after every ASCII name, "Z" before "a".
    json message = {{"日", 1}, {"é", 2}, {"z", 3}, {"a", 4}, {"Z", 5}, {"name", "Salón 日本"}};
    EXPECT_EQ(frame_text(write_control_frame(message)),
              R"({"Z":5,"a":4,"name":"Salón 日本","z":3,"é":2,"日":1})");
}

TEST(FramesTest, InvalidUtf8IsReplacedRatherThanFatal) {
    // A sender name taken from a host name in a legacy encoding, with a stray Latin-1 byte.
    const json message = {{"name", std::string("Caf\xE9 PC")}, {"t", "hello"}};
    // The lone 0xE9 is not valid UTF-8 and becomes EF BF BD, the UTF-8 form of U+FFFD. The bytes
    // around it are kept.
    EXPECT_EQ(frame_text(write_control_frame(message)),
              "{\"name\":\"Caf\xEF\xBF\xBD PC\",\"t\":\"hello\"}");
}

struct CodecCase {
    std::vector<std::string> preference;
    std::vector<std::string> offered;
    std::string expected;
};

TEST(FramesTest, ChooseCodecTakesOurFirstPreferenceTheReceiverOffers) {
    // Names are matched byte for byte, so "H265" misses "h265" and "h264" wins. Our order decides
    // over the receiver's. An empty list on either side, or no match, gives the fallback.
    const CodecCase cases[] = {
        {{"h265", "h264"}, {"h264", "h265"}, "h265"},
        {{"h264"}, {}, "h264"},
        {{}, {"h265"}, "h264"},
        {{"h265"}, {"vp9", "av1"}, "h264"},
        {{"h265", "h264"}, {"H265", "h264"}, "h264"},
        {{"h264", "h265"}, {"h265", "h264"}, "h264"},
        {{"h265"}, {"h265"}, "h265"},
    };
    for (const CodecCase& c : cases) {
        EXPECT_EQ(choose_codec(c.preference, c.offered), c.expected);
    }
}

struct HeaderCase {
    std::uint8_t type;
    std::uint32_t length;
    bool accepted;
};

TEST(FramesTest, HeaderLengthIsCheckedAgainstTheLimitOfItsType) {
    // Type 1 is limited to 65,536 bytes, and every other type, unknown 0 and 255 included, to
    // 8,388,608. {2, 65,537} passes because the control limit applies only to type 1.
    const HeaderCase cases[] = {
        {1, 0, true},           {1, 65'536, true},       {1, 65'537, false},
        {2, 8'388'608, true},   {2, 8'388'609, false},   {3, 8'388'609, false},
        {0, 8'388'608, true},   {255, 8'388'609, false}, {2, 65'537, true},
        {1, 0xFFFFFFFF, false}, {4, 0xFFFFFFFF, false},
    };
    for (const HeaderCase& c : cases) {
        const std::array<std::uint8_t, kFrameHeaderSize> bytes = {
            c.type, static_cast<std::uint8_t>(c.length >> 24),
            static_cast<std::uint8_t>(c.length >> 16), static_cast<std::uint8_t>(c.length >> 8),
            static_cast<std::uint8_t>(c.length)};
        const auto header = decode_frame_header(bytes);
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.length));
        ASSERT_EQ(header.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(header->type, c.type);
            EXPECT_EQ(header->length, c.length);
        } else {
            // The refusal carries the declared length in its text.
            EXPECT_EQ(header.error(), LinkError(LinkError::Protocol{
                                          "a message of " + std::to_string(c.length) + " bytes"}));
        }
    }
}

struct PayloadCase {
    std::string text;
    bool is_json;
};

// nested(2, "[", "]") gives "[[1]]", a value whose depth is exactly the first argument.
std::string nested(int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    text += "1";
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(FramesTest, ControlPayloadMustBeExactlyOneJsonValue) {
    const PayloadCase cases[] = {
        {"", false},
        {" \r\n\t", false},
        {R"({"t":"ping"})", true},
        {" {\"t\":\"ping\"} \r\n\t", true},
        {"[1,2]", true},
        {"42", true},
        {"null", true},
        {R"({"t":"ping"} {})", false},
        {R"({"t":"ping"})"
         "\f",
         false},
        {R"({"t":"ping"} // note)", false},
        {"{'t':'ping'}", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"t\":\"\xC3\"}", false},
        {R"({"t":"\ud800"})", false},
        {std::string("{}\0", 3), false},
        {std::string("{}\0{", 4), false},
        {std::string("\"a\0\"", 4), false},
        {R"("a\u0000")", true},
        {"1e400", false},
        {"NaN", false},
        {nested(kMaxControlDepth, "[", "]"), true},
        {nested(kMaxControlDepth, "{\"a\":", "}"), true},
        {nested(kMaxControlDepth + 1, "{\"a\":", "}"), false},
        {nested(kMaxControlDepth + 1, "[", "]"), false},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto value = parse_control_payload(bytes_of(c.text));
        ASSERT_EQ(value.has_value(), c.is_json);
        if (!c.is_json) {
            EXPECT_EQ(link_error_message(value.error()),
                      "protocol error: a control message that is not JSON");
        }
    }
}

// The largest nesting a 64 KiB control frame can hold must be refused, not walked.
TEST(FramesTest, NestingBombInAFullControlFrameIsNotJson) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"\":", "}"}}) {
        // 32,768 openers cut down to 65,536 bytes leave the text unbalanced, so it is refused
        // whichever check catches it first.
        std::string bomb = nested(static_cast<int>(kMaxControlPayload) / 2, open, close);
        bomb.resize(kMaxControlPayload);
        EXPECT_FALSE(parse_control_payload(bytes_of(bomb)).has_value());
        const std::string balanced =
            nested(static_cast<int>(kMaxControlPayload / (std::strlen(open) + 1)) - 1, open, close);
        ASSERT_LE(balanced.size(), kMaxControlPayload);
        // The balanced text is syntactically valid, so only the depth limit of 64 can refuse it.
        EXPECT_FALSE(parse_control_payload(bytes_of(balanced)).has_value());
    }
}

}  // namespace
}  // namespace tovimar
