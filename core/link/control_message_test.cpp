/*
 * Checks the control-message readers table by table: each case is JSON text as a receiver might
 * write it, parsed and fed to one reader, with the expected result beside it. The cases cover
 * values of the wrong JSON kind, names that differ only in case or spacing, numbers at and just
 * past the 64-bit limits, written forms like 1e2 and 3.0, and messages that are not objects at
 * all.
 */
#include "core/link/control_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tovimar {
namespace {

using nlohmann::json;

struct StatsCase {
    const char* text;  // the message as a receiver writes it
    ReceiverStats expected;
};

TEST(ControlMessageTest, StatsMembersFollowTheirOwnRules) {
    constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto kUint64Max = std::numeric_limits<std::uint64_t>::max();
    // In the first row 12.5 is no integer and -3 is below zero, so they fall back to -1 and 0,
    // while fps 30 becomes 30.0. The rows at the int64 and uint64 maxima keep those values
    // exactly, and one past each falls back. 1e2 and 3.0 parse as floating point, so they fall
    // back even though they are whole.
    const StatsCase cases[] = {
        {R"({"t":"stats","decode_ms":12.5,"dropped":-3,"fps":30})", {-1, 0, 30.0}},
        {R"({"t":"stats"})", {-1, 0, 0.0}},
        {R"({"t":"stats","decode_ms":7,"dropped":2,"fps":59.94})", {7, 2, 59.94}},
        {R"({"decode_ms":-4,"dropped":0,"fps":-1})", {-4, 0, -1.0}},
        {R"({"decode_ms":9223372036854775807,"dropped":18446744073709551615})",
         {kInt64Max, kUint64Max, 0.0}},
        {R"({"decode_ms":9223372036854775808,"dropped":18446744073709551616})", {-1, 0, 0.0}},
        {R"({"decode_ms":1e2,"dropped":3.0,"fps":"30"})", {-1, 0, 0.0}},
        {R"({"decode_ms":"12","dropped":"1","fps":true})", {-1, 0, 0.0}},
        {R"({"decode_ms":null,"dropped":[1],"fps":{"v":30}})", {-1, 0, 0.0}},
        {R"({"DECODE_MS":5,"Dropped":5,"fps ":5})", {-1, 0, 0.0}},
        {R"([{"decode_ms":5}])", {-1, 0, 0.0}},
    };
    // SCOPED_TRACE puts the failing message text into the report of any mismatch.
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_receiver_stats(json::parse(c.text)), c.expected);
    }
}

struct FlagCase {
    const char* text;
    bool expected;
};

TEST(ControlMessageTest, OnlyTheLiteralTrueIsAFlag) {
    // Only {"ok":true} reads true; the string, the number 1, null, an upper-case name and an array
    // holding true all read false.
    const FlagCase cases[] = {
        {R"({"ok":true})", true},   {R"({"ok":"true"})", false}, {R"({"ok":1})", false},
        {R"({"ok":false})", false}, {R"({"ok":null})", false},   {R"({})", false},
        {R"({"OK":true})", false},  {R"([true])", false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(flag_member(json::parse(c.text), "ok"), c.expected);
    }
}

struct TypeCase {
    const char* text;
    const char* type;
};

TEST(ControlMessageTest, TypeIsTheStringMemberTOfAnObject) {
    // The value is returned exactly as written, so "Bye" stays "Bye"; a non-string "t", a "T"
    // member, and a top-level array, number or string all give "".
    const TypeCase cases[] = {
        {R"({"t":"keyframe"})", "keyframe"},
        {R"({"reason":"x","t":"bye"})", "bye"},
        {R"({"t":"Bye"})", "Bye"},
        {R"({"t":1})", ""},
        {R"({"t":null})", ""},
        {R"({"T":"bye"})", ""},
        {R"({})", ""},
        {R"(["t","bye"])", ""},
        {R"(42)", ""},
        {R"("bye")", ""},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_type(json::parse(c.text)), c.type);
    }
}

TEST(ControlMessageTest, TextMembersAreStringsOrEmpty) {
    const json message = json::parse(R"({"reason":"wrong_code","id":7,"name":"Living room TV"})");
    EXPECT_EQ(text_member(message, "reason"), "wrong_code");
    EXPECT_EQ(text_member(message, "name"), "Living room TV");
    EXPECT_EQ(text_member(message, "id"), "");
    EXPECT_EQ(text_member(message, "missing"), "");
    // A present member that is not a string counts as absent for optional_text_member, while a
    // present empty string is held as an empty string, which is not the same as absence.
    EXPECT_EQ(optional_text_member(message, "id"), std::nullopt);
    EXPECT_EQ(optional_text_member(json::parse(R"({"id":""})"), "id"), std::string());
    EXPECT_EQ(text_member(json::parse("[]"), "reason"), "");
}

struct CodecListCase {
    const char* hello;
    std::vector<std::string> expected;
};

TEST(ControlMessageTest, VideoCodecsSkipNonStringsAndDefaultToH264) {
    // Non-string elements are dropped and the string order is kept; an empty array stays empty
    // instead of becoming h264, and only a non-array or missing member falls back to h264.
    const CodecListCase cases[] = {
        {R"({"t":"hello","video":["h265","h264"]})", {"h265", "h264"}},
        {R"({"t":"hello","video":["h265",3,null,"h264"]})", {"h265", "h264"}},
        {R"({"t":"hello","video":[]})", {}},
        {R"({"t":"hello","video":"h265"})", {"h264"}},
        {R"({"t":"hello"})", {"h264"}},
    };
    for (const CodecListCase& c : cases) {
        SCOPED_TRACE(c.hello);
        EXPECT_EQ(read_video_codecs(json::parse(c.hello)), c.expected);
    }
}

}  // namespace
}  // namespace tovimar
