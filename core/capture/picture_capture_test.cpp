// The capture handler's rules, and the scripted platform the cast engine's tests stand on.
#include "core/capture/picture_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/capture/testing/fake_picture_capture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// What the recording sink saw, written on the capture's thread and read on the test's; the mutex
// guards both vectors.
struct Recorded {
    std::mutex mutex;
    std::vector<FrameView> frames;  // data pointers are not kept valid; only the numbers
    std::vector<std::uint8_t> last_row;
};

// Fresh closed and stop flags, both false, which the test keeps so it can read them after the
// handler or the fake sets them.
struct Flags {
    SharedFlag closed = std::make_shared<std::atomic<bool>>(false);
    SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
};

// Fills the slot as the engine would, with the start instant now and no readiness, so the handler
// always counts the sink as ready.
void fill_slot(CaptureFlagsSlot& slot, const Flags& flags, FrameSink sink) {
    slot.flags = CaptureFlags{std::move(sink), flags.closed, flags.stop,
                              std::chrono::steady_clock::now(), nullptr};
}

// Records each picture and its last row, then answers through SinkAnswer's bool constructor: go_on
// true is Taken, false is Stop.
FrameSink recording_sink(Recorded& recorded, bool go_on = true) {
    return [&recorded, go_on](const FrameView& frame) {
        std::lock_guard lock(recorded.mutex);
        recorded.frames.push_back(frame);
        // The last row runs from len - 4 × width up to len; for width 100, a 512-byte pitch and 50
        // rows that is bytes 25088 up to 25488.
        recorded.last_row.assign(frame.data + frame.len - frame.width * 4, frame.data + frame.len);
        return go_on;
    };
}

// Polls every 2 ms until the condition holds (true) or the deadline has passed (false).
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(CaptureHandler, EmptiedSlotFailsWithFlagsMissing) {
    CaptureFlagsSlot slot;
    Flags flags;
    Recorded recorded;
    fill_slot(slot, flags, recording_sink(recorded));
    // The first take empties the slot; the second finds it empty.
    ASSERT_TRUE(CaptureHandler::take_from(slot));
    EXPECT_FALSE(slot.flags.has_value());
    auto second = CaptureHandler::take_from(slot);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "capture failed: capture flags missing");
}

TEST(CaptureHandler, SinkRefusalSetsStopButNotClosed) {
    CaptureFlagsSlot slot;
    Flags flags;
    Recorded recorded;
    fill_slot(slot, flags, recording_sink(recorded, false));
    auto handler = CaptureHandler::take_from(slot);
    ASSERT_TRUE(handler);
    // 16 pixels × 4 bytes × 2 rows with no padding, so the pitch is 64.
    const std::vector<std::uint8_t> pixels(16 * 4 * 2);
    // The sink answers false, which becomes Stop; deliver then sets the stop flag only.
    EXPECT_EQ(handler->deliver(pixels.data(), 16 * 4, 16, 2), SinkAnswer::Stop);
    EXPECT_TRUE(flags.stop->load());
    EXPECT_FALSE(flags.closed->load());
}

TEST(CaptureHandler, ClosingSetsClosedAndStop) {
    CaptureFlagsSlot slot;
    Flags flags;
    Recorded recorded;
    fill_slot(slot, flags, recording_sink(recorded));
    auto handler = CaptureHandler::take_from(slot);
    ASSERT_TRUE(handler);
    // With no readiness, kept_change_unreadable does nothing here and only the two flags change.
    handler->on_closed();
    EXPECT_TRUE(flags.closed->load());
    EXPECT_TRUE(flags.stop->load());
}

TEST(FakeCapture, PlaysPicturesWithPaddedRowsThenCloses) {
    FakeCapturePlatform platform;
    platform.set_windows({{"My Notes - Editor", 42}, {"Calendar", 43}});
    // Going by the assertions below, this picture is 100 pixels wide and 50 high, with 512-byte
    // rows, more than the 400 bytes its pixels need.
    FakePicture padded{100, 50, 512, 0, 0, 255, 255};
    platform.script(
        WindowSource{"Notes"},
        FakeCaptureScript().picture(0ms, padded).picture(20ms, FakePicture{120, 60}).close(40ms));
    CaptureFlagsSlot slot;
    Flags flags;
    Recorded recorded;
    fill_slot(slot, flags, recording_sink(recorded));
    auto capture = platform.start_capture(WindowSource{"Notes"}, slot, CaptureSettings{});
    ASSERT_TRUE(capture);
    // The script's close at 40 ms sets closed before stop, so waiting on stop is enough to find
    // closed already set.
    ASSERT_TRUE(wait_for([&] { return flags.stop->load(); }));
    EXPECT_TRUE(flags.closed->load());
    (*capture)->stop();
    std::lock_guard lock(recorded.mutex);
    ASSERT_EQ(recorded.frames.size(), 2u);
    EXPECT_EQ(recorded.frames[0].row_pitch, 512u);
    // 512 × 49 + 400 = 25488 bytes, with no padding after the last row.
    EXPECT_EQ(recorded.frames[0].len, 512u * 49 + 100 * 4) << "every row, up to the last pixel";
    EXPECT_EQ(recorded.frames[1].width, 120u);
    EXPECT_EQ(recorded.frames[1].height, 60u);
    // The first window whose title contains "Notes" belongs to process 42.
    EXPECT_EQ(platform.find_window_process("Notes"), 42u);
}

TEST(FakeCapture, ResolvesLikeTheDesktopAndRecordsFailures) {
    FakeCapturePlatform platform;
    platform.set_monitors({"0: 1920x1080 @ 60 Hz", "1: 1280x720 @ 0 Hz"});
    platform.fail_start(MonitorSource{1}, CaptureError::failed("no access"));
    platform.script(MonitorSource{0},
                    FakeCaptureScript().picture(0ms).fail(10ms, CaptureError::failed("lost")));
    Recorded recorded;
    Flags flags;

    CaptureFlagsSlot slot;
    fill_slot(slot, flags, recording_sink(recorded));
    // Monitor 3 is past the two listed monitors, so the fake fails it with the NotFound text.
    auto missing = platform.start_capture(MonitorSource{3}, slot, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "not found: monitor 3");
    // No windows were set, so any title part fails as not found.
    auto no_window = platform.start_capture(WindowSource{"Notes"}, slot, {});
    ASSERT_FALSE(no_window);
    EXPECT_EQ(no_window.error().display(), "not found: window containing \"Notes\"");
    auto refused = platform.start_capture(MonitorSource{1}, slot, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "no access");

    // Monitor 0 hands over one picture, then ends on its own with "lost" after 10 ms.
    auto failing = platform.start_capture(MonitorSource{0}, slot, {});
    ASSERT_TRUE(failing);
    ASSERT_TRUE(wait_for([&] { return (*failing)->ended(); }));
    ASSERT_TRUE((*failing)->failure());
    EXPECT_EQ((*failing)->failure()->text(), "lost");
    EXPECT_FALSE(flags.stop->load());  // a failure of its own sets neither flag
    (*failing)->stop();
    // All four start_capture calls are counted, the three failed ones too, and none is still
    // running after stop.
    EXPECT_EQ(platform.started().size(), 4u);
    EXPECT_EQ(platform.running(), 0);
}

TEST(FakeCapture, StopEndsAStillCaptureWithoutClosing) {
    FakeCapturePlatform platform;
    CaptureFlagsSlot slot;
    Flags flags;
    Recorded recorded;
    fill_slot(slot, flags, recording_sink(recorded));
    // With no script, the fake still delivers one picture and then stands still until it is
    // stopped.
    auto capture = platform.start_capture(MonitorSource{0}, slot, {});
    ASSERT_TRUE(capture);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(recorded.mutex);
        return recorded.frames.size() == 1;
    }));
    EXPECT_EQ(platform.running(), 1);
    (*capture)->stop();
    // stop waits for the thread to end, so ended is true at once, while closed stays false.
    EXPECT_TRUE((*capture)->ended());
    EXPECT_FALSE(flags.closed->load());
    EXPECT_EQ(platform.stops(), 1);
    EXPECT_EQ(platform.running(), 0);
}

}  // namespace
}  // namespace tovimar
