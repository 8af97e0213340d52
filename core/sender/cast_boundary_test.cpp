// The boundary's promises: the event texts the application logs, the cast errors made from link
// failures, refused configurations, and a result channel that never leaves its reader hanging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/sender/cast_error.hpp"
#include "core/sender/cast_event.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/result_channel.hpp"

namespace tovimar {
namespace {

using namespace cast_event;

// Variants without fields log as their bare name, one-field variants wrap the value in
// parentheses, and several fields form a braced list with field names; strings are quoted and a
// double keeps its decimal, as in 30.0.
TEST(CastEventText, EveryVariantHasItsLogForm) {
    struct Case {
        CastEvent event;
        const char* text;
    };
    // The second Receiver case shows that a decode_ms of -1 is printed as it is, not clamped or
    // hidden.
    const Case cases[] = {
        {Connecting{}, "Connecting"},
        {NeedsCode{}, "NeedsCode"},
        {Casting{"Living room", 1280, 720, "h264"},
         "Casting { receiver: \"Living room\", width: 1280, height: 720, format: \"h264\" }"},
        {Reconnecting{"connection lost"}, "Reconnecting(\"connection lost\")"},
        {Reconnected{}, "Reconnected"},
        {Receiver{4, 2, 30.0}, "Receiver { decode_ms: 4, dropped: 2, fps: 30.0 }"},
        {Receiver{-1, 0, 29.5}, "Receiver { decode_ms: -1, dropped: 0, fps: 29.5 }"},
        {Bitrate{8000000}, "Bitrate(8000000)"},
        {Still{true}, "Still(true)"},
        {SourceLost{}, "SourceLost"},
        {Switched{}, "Switched"},
        {SwitchFailed{"not found: monitor 3"}, "SwitchFailed(\"not found: monitor 3\")"},
        {ScreenLocked{false}, "ScreenLocked(false)"},
        {Ended{"stopped"}, "Ended(\"stopped\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cast_event_text(c.event), c.text);
    }
}

TEST(CastEventText, QuotesEscapeWhatWouldBreakTheLine) {
    EXPECT_EQ(cast_event_text(Ended{"a \"b\" \\ c\nd\te\x01"}),
              "Ended(\"a \\\"b\\\" \\\\ c\\nd\\te\\u{1}\")");
    // A NaN frame rate is printed as NaN rather than as a number.
    EXPECT_EQ(cast_event_text(Receiver{0, 0, std::numeric_limits<double>::quiet_NaN()}),
              "Receiver { decode_ms: 0, dropped: 0, fps: NaN }");
}

// For Refused and PairingFailed the kind is the receiver's own word, so an empty reason gives an
// empty kind while the message still keeps its prefix.
TEST(LinkErrorToCastError, ReceiverWordsBecomeTheKind) {
    struct Case {
        LinkError error;
        const char* kind;
        const char* message;
    };
    const Case cases[] = {
        {LinkError::Refused{"busy"}, "busy", "the receiver refused: busy"},
        {LinkError::Refused{""}, "", "the receiver refused: "},
        {LinkError::PairingFailed{"wrong_code"}, "wrong_code", "pairing failed: wrong_code"},
        {LinkError::CodeRequired{}, "code_required", "the receiver needs a pairing code"},
        {LinkError::ReceiverChanged{}, "receiver_changed",
         "this is not the receiver paired before (its key changed)"},
        {LinkError::Protocol{"no answer waiting for hello"}, "protocol",
         "protocol error: no answer waiting for hello"},
        {LinkError::Network{"connecting timed out"}, "network",
         "network error: connecting timed out"},
    };
    for (const Case& c : cases) {
        CastError error = link_error_to_cast_error(c.error);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
    }
}

// The default configuration passes; each case then breaks one field, and a width of 1 is refused
// even with a good height, since each side is checked alone.
TEST(CheckCastConfig, RefusesWhatWouldDivideByZero) {
    CastConfig good;
    EXPECT_TRUE(check_cast_config(good).has_value());

    struct Case {
        void (*change)(CastConfig&);
        const char* message;
    };
    const Case cases[] = {
        {[](CastConfig& c) { c.fps = 0; }, "the frame rate must be at least 1"},
        {[](CastConfig& c) { c.max_width = 1; },
         "the largest picture size must be at least 2 x 2 pixels"},
        {[](CastConfig& c) { c.max_height = 0; },
         "the largest picture size must be at least 2 x 2 pixels"},
        {[](CastConfig& c) { c.bitrate = 0; }, "the bitrate must be above 0 bit/s"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh default, so only its own change is tested and the message
        // cannot come from a field broken by an earlier case.
        CastConfig config;
        c.change(config);
        auto checked = check_cast_config(config);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, "other");
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// A copied sender shares the one result slot: the first send from any copy returns true, every
// later send returns false, and the receiver gets only the 7.
TEST(ResultChannel, DeliversOneValueFromAnySender) {
    auto [sender, receiver] = ResultChannel<int>::make();
    ResultChannel<int>::Sender second = sender;
    EXPECT_TRUE(second.send(7));
    EXPECT_FALSE(sender.send(8));  // exactly one result
    EXPECT_EQ(receiver.receive(), 7);
}

// The thread holds every sender, the moved original and its copy; when the guarded body breaks an
// invariant the thread ends, and with no sender left and nothing sent, the receiver is closed.
TEST(ResultChannel, ClosesWhenEverySenderLeftWithoutAValue) {
    auto [sender, receiver] = ResultChannel<int>::make();
    std::thread crashing([s = std::move(sender)]() mutable {
        ResultChannel<int>::Sender copy = s;
        run_guarded("test-crash", [] { broken_invariant("a broken promise"); });
    });
    // This may run before the thread has ended; it returns nullopt once the last sender is gone
    // instead of blocking.
    EXPECT_EQ(receiver.receive(), std::nullopt);
    crashing.join();
    // After the join the channel is already closed, so a zero wait is enough.
    EXPECT_TRUE(receiver.wait_closed(std::chrono::milliseconds(0)));
}

TEST(ResultChannel, AValueSentAfterTheReaderLeftIsDropped) {
    auto [sender, receiver] = ResultChannel<std::string>::make();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send("late"));
}

// The exception escaping the thread's body is caught by spawn_engine_thread and reported as
// "thread '<name>' stopped: <what>", and the join returns normally.
TEST(EngineThread, GuardRecordsWhatEscapesAndTheThreadEndsQuietly) {
    std::string recorded;
    set_engine_crash_recorder([&](const std::string& text) { recorded = text; });
    std::thread thread = spawn_engine_thread("tovimar-test", [] { throw std::runtime_error("x"); });
    thread.join();
    // The recorder captures the local string by reference, so it is removed before that string
    // goes out of scope.
    set_engine_crash_recorder(nullptr);
    EXPECT_EQ(recorded, "thread 'tovimar-test' stopped: x");
}

}  // namespace
}  // namespace tovimar
