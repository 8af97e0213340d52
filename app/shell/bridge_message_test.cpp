/*
 * Checks how text posted by the page becomes a bridge call. read_bridge_message yields the call's
 * kind with its name and arguments, or its title text. It answers anything else with the single
 * error "malformed call". It refuses text that is too deep or too large before parsing it, with an
 * error that names the bound. bridge_message_out_of_bounds is that pre-parse check with the byte
 * and depth bounds passed in.
 */
#include "app/shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovimar::app::shell {
namespace {

// An invoke whose argument is `depth` arrays, one inside the other (the call's own object is one
// level more).
std::string nested_invoke(std::size_t depth) {
    // For a depth of 3 this gives {"call":"invoke","name":"get_settings","args":[[[]]]}, which is
    // four levels counting the outer object.
    return R"({"call":"invoke","name":"get_settings","args":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

TEST(BridgeMessage, TheBridgesOwnCallsAreRead) {
    auto invoke = read_bridge_message(
        R"({"call":"invoke","name":"set_settings","args":{"patch":{"fps":60}}})");
    ASSERT_TRUE(invoke) << invoke.error();
    EXPECT_EQ(invoke->call, BridgeCall::invoke);
    EXPECT_EQ(invoke->name, "set_settings");
    // The arguments come back as ordered JSON, so their dump keeps the key order of the posted
    // text.
    EXPECT_EQ(invoke->args.dump(), R"({"patch":{"fps":60}})");

    auto no_args = read_bridge_message(R"({"call":"invoke","name":"get_settings"})");
    ASSERT_TRUE(no_args);
    // A call without "args" reads as having an empty object for them.
    EXPECT_EQ(no_args->args, nlohmann::ordered_json::object());

    auto title = read_bridge_message(R"({"call":"set_title","text":"Tovimar Desktop"})");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->call, BridgeCall::set_title);
    EXPECT_EQ(title->text, "Tovimar Desktop");

    auto version = read_bridge_message(R"({"call":"version"})");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->call, BridgeCall::version);
}

TEST(BridgeMessage, WhatIsNotACallOfTheBridgeIsMalformed) {
    // Empty and non-JSON text, a value that is not an object, a missing or wrongly typed field, an
    // unknown or non-text call, an unclosed object and trailing brackets all fail alike.
    const char* cases[] = {
        "",
        "not json",
        "42",
        "[1,2]",
        "{}",
        R"({"call":"invoke"})",
        R"({"call":"invoke","name":7})",
        R"({"call":"set_title"})",
        R"({"call":"set_title","text":1})",
        R"({"call":"reboot"})",
        R"({"call":["version"]})",
        R"({"call":"version")",
        "{\"call\":\"version\"}]]]]",
    };
    for (const char* text : cases) {
        auto read = read_bridge_message(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "malformed call") << text;
    }
}

// A page that posts a call nested far deeper than any of its own gets a plain error instead of
// taking the program down: the text is refused before anything walks it.
TEST(BridgeMessage, DeepOrLargeCallsAreRefusedBeforeTheyAreParsed) {
    // The errors state the bound that was passed. The title case said to be under the size bound
    // has 28 bytes before its letters and 2 after, so with kBridgeMessageMaxBytes - 30 letters it
    // is exactly that size and is still read.
    const std::string too_deep = "the call is nested too deeply (over 64 levels)";
    const std::string too_large = "the call is too large (over 1048576 bytes)";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: read
    };
    // 63 arrays plus the call's object make 64 levels, which is read; one array more makes 65 and
    // is refused, so a text at the bound passes.
    const Case cases[] = {
        {"63 levels of arrays in the argument (64 with the call)", nested_invoke(63), ""},
        {"64 levels in the argument", nested_invoke(64), too_deep},
        {"200 KB of nested arrays", nested_invoke(100 * 1024), too_deep},
        {"objects count as arrays do",
         R"({"call":"invoke","name":"x","args":)" +
             [] {
                 std::string text;
                 for (int i = 0; i < 70; ++i) {
                     text += R"({"a":)";
                 }
                 // Seventy objects opened by {"a": and closed by seventy braces, with a 1
                 // innermost.
                 return text + "1" + std::string(70, '}');
             }() +
             "}",
         too_deep},
        {"brackets in a text do not count",
         R"({"call":"set_title","text":")" + std::string(5000, '[') + R"(\"[[[\\"})", ""},
        {"an opening bracket never closed",
         R"({"call":"invoke","name":"x","args":)" + std::string(100000, '['), too_deep},
        {"closing brackets first do not make room",
         std::string(100, ']') + R"({"call":"invoke","name":"x","args":)" + std::string(80, '[') +
             std::string(80, ']') + "}",
         too_deep},
        {"a title just under the size bound",
         R"({"call":"set_title","text":")" + std::string(kBridgeMessageMaxBytes - 30, 'a') + "\"}",
         ""},
        {"a title over it",
         R"({"call":"set_title","text":")" + std::string(kBridgeMessageMaxBytes, 'a') + "\"}",
         too_large},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case it came from.
        SCOPED_TRACE(c.what);
        auto read = read_bridge_message(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(BridgeMessage, TheBoundsCanBeSetByTheCaller) {
    // The second argument bounds the bytes and the third the depth. "[[]]" has two levels, at the
    // bound, while "[[[]]]" has three. Brackets inside a string count for nothing even at depth 0,
    // and the nine bytes of "[1, 2, 3]" exceed eight.
    EXPECT_EQ(bridge_message_out_of_bounds("[[]]", 100, 2), std::nullopt);
    EXPECT_EQ(bridge_message_out_of_bounds("[[[]]]", 100, 2),
              "the call is nested too deeply (over 2 levels)");
    EXPECT_EQ(bridge_message_out_of_bounds("\"[[[\"", 100, 0), std::nullopt);
    EXPECT_EQ(bridge_message_out_of_bounds("[1, 2, 3]", 8, 5),
              "the call is too large (over 8 bytes)");
}

}  // namespace
}  // namespace tovimar::app::shell
