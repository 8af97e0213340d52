// What happens to the cast's source while it runs: switches (taken, failed), a source that goes
// away, a capture that fails on its own, a still picture, the screen lock, and the sound that
// follows the source's process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <variant>
#include <vector>

#include "core/sender/cast_event.hpp"
#include "core/sender/testing/engine_fixture.hpp"
#include "core/sender/testing/sound_clock.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::green_picture;
using testing::red_picture;
using testing::whole_sound_frames_apart;

class CastSources : public EngineFixture {
  protected:
    void SetUp() override {
        capture->script(MonitorSource{0},
                        FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    }
    test_receiver::Observations seen() const { return receiver.observations(); }

    // The system asks the person what to share, on a desktop of two monitors: the running cast
    // shows monitor 0 (red); `dialog` is what a new choice of monitor 1 does.
    void ask_for_monitor_one(FakeCaptureScript dialog) {
        capture = std::make_shared<FakeCapturePlatform>();
        capture->set_system_picker(true);
        capture->set_monitors({"0: 640x360 @ 60 Hz", "1: 640x360 @ 60 Hz"});
        capture->script(MonitorSource{0},
                        FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
        capture->script(MonitorSource{1}, std::move(dialog));
    }
    bool wait_started(std::size_t count) {
        for (int i = 0; i < 1000 && capture->started().size() < count; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return capture->started().size() >= count;
    }
    // What the middle of the receiver's last picture shows, within `limit`.
    bool shows(bool (*colour)(const std::array<double, 3>&), std::chrono::milliseconds limit = 5s) {
        return receiver.wait_until(
            [colour](const test_receiver::Observations& o) {
                return o.last_picture && colour(o.last_picture->mean_yuv(300, 160, 40, 40));
            },
            limit);
    }
    // What the cast told the application about its source so far, in order.
    std::vector<std::string> source_events() const {
        std::vector<std::string> texts;
        for (const CastEvent& event : log.events()) {
            if (std::holds_alternative<cast_event::Switched>(event) ||
                std::holds_alternative<cast_event::SwitchFailed>(event) ||
                std::holds_alternative<cast_event::SourceLost>(event)) {
                texts.push_back(cast_event_text(event));
            }
        }
        return texts;
    }
    static bool red(const std::array<double, 3>& yuv) { return yuv[2] > 200; }
    static bool green(const std::array<double, 3>& yuv) { return yuv[0] > 150; }
    static bool blue(const std::array<double, 3>& yuv) { return yuv[1] > 200; }
};

FakePicture blue_picture() {
    return FakePicture{640, 360, 0, 0xFF, 0x00, 0x00, 0xFF};
}

TEST_F(CastSources, ASwitchSendsSwitchedAndAKeyFrameOfTheNewSource) {
    capture->script(WindowSource{"Notes"},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, green_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(10));
    std::size_t video_before = seen().video.size();
    request_switch(cast.switch_slot, WindowSource{"Notes"});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    // The new source is shown, scaled into the cast's size, and its first packet is a key frame.
    ASSERT_TRUE(receiver.wait_until(
        [](const test_receiver::Observations& o) {
            // Green has a bright luma (172), red a dark one (63).
            return o.last_picture && o.last_picture->mean_yuv(300, 160, 40, 40)[0] > 150;
        },
        5s));
    auto video = seen().video;
    bool key_after_switch = false;
    for (std::size_t i = video_before; i < video.size(); ++i) {
        key_after_switch = key_after_switch || video[i].key;
    }
    EXPECT_TRUE(key_after_switch);
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(capture->started().back(), CaptureSource(WindowSource{"Notes"}));
}

// The frame limiter's last taken picture is the old source's, a moment before the switch; the new
// source's first picture comes sooner than the limiter would take another. A still source sends
// no second one, so that first picture must be taken.
TEST_F(CastSources, AStillSourceSwitchedToJustAfterAPictureIsShown) {
    capture->script(WindowSource{"Notes"}, FakeCaptureScript().picture(0ms, green_picture()));
    CastConfig slow = config();
    slow.fps = 2;  // the limiter takes a picture 375 ms after the last one at the soonest
    CastHandle cast = start(slow);
    ASSERT_TRUE(wait_decoded(2));
    request_switch(cast.switch_slot, WindowSource{"Notes"});  // just after a taken picture
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    EXPECT_TRUE(receiver.wait_until(
        [](const test_receiver::Observations& o) {
            return o.last_picture && o.last_picture->mean_yuv(300, 160, 40, 40)[0] > 150;
        },
        5s))
        << "the receiver still shows the old source";
    request_stop(cast.stop);
    ASSERT_TRUE(join_cast_thread(std::move(cast)).has_value());
}

TEST_F(CastSources, ASwitchToASourceWithoutPicturesFailsAndTheOldOneGoesOn) {
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    request_switch(cast.switch_slot, MonitorSource{3});
    ASSERT_TRUE(log.wait_for<cast_event::SwitchFailed>());
    EXPECT_EQ(log.first<cast_event::SwitchFailed>()->reason, "not found: monitor 3");
    int decoded_then = decoded();
    EXPECT_TRUE(wait_decoded(decoded_then + 10));  // back on the monitor
    EXPECT_EQ(capture->started().back(), CaptureSource(MonitorSource{0}));
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
}

TEST_F(CastSources, AfterChoosingAgainAFailedSwitchGoesBackToThatChoiceWithoutAskingAgain) {
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    request_switch(cast.switch_slot, MonitorSource{0, true});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    ASSERT_TRUE(wait_decoded(decoded() + 5));
    request_switch(cast.switch_slot, MonitorSource{3});
    ASSERT_TRUE(log.wait_for<cast_event::SwitchFailed>());
    EXPECT_TRUE(wait_decoded(decoded() + 5));
    // The fresh choice is now the remembered one: going back to it must not ask the person again.
    const std::vector<CaptureSource> started = capture->started();
    EXPECT_EQ(std::count(started.begin(), started.end(), CaptureSource(MonitorSource{0, true})), 1);
    EXPECT_EQ(started.back(), CaptureSource(MonitorSource{0, false}));
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
}

// Where the system asks the person what to share, "choose again" asks while the cast goes on
// with the running capture: pictures reach the receiver during the dialog, the new source takes
// over at its first picture, and a declined dialog leaves the old capture running, with nothing
// asked a second time.
TEST_F(CastSources, ChoosingAgainInTheSystemsDialogKeepsCastingUntilTheNewChoicesFirstPicture) {
    struct Case {
        const char* what;
        FakeCaptureScript dialog;  // what the new capture does: asks, then fails or sends
        bool switched;
    };
    const Case cases[] = {
        {"declined",
         FakeCaptureScript().asks_person_for(2000ms).fail(
             2000ms, CaptureError::failed("sharing was canceled")),
         false},
        {"chosen",
         FakeCaptureScript().asks_person_for(2000ms).pictures(2000ms, 20ms, 10000, green_picture()),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        capture = std::make_shared<FakeCapturePlatform>();
        capture->set_system_picker(true);
        capture->script(MonitorSource{0},
                        FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
        capture->script_later_starts(MonitorSource{0}, c.dialog);
        CastHandle cast = start(config());
        ASSERT_TRUE(wait_decoded(5));
        request_switch(cast.switch_slot, MonitorSource{0, true});
        // The dialog is open: the old source is still cast, and nothing is said yet.
        ASSERT_TRUE(wait_decoded(decoded() + 10)) << "the picture froze during the dialog";
        EXPECT_EQ(log.count<cast_event::Switched>(), 0) << "switched before anything was chosen";
        if (c.switched) {
            ASSERT_TRUE(log.wait_for<cast_event::Switched>());
            EXPECT_TRUE(receiver.wait_until(
                [](const test_receiver::Observations& o) {
                    return o.last_picture && o.last_picture->mean_yuv(300, 160, 40, 40)[0] > 150;
                },
                5s))
                << "the new choice is not shown";
        } else {
            ASSERT_TRUE(log.wait_for<cast_event::SwitchFailed>());
            EXPECT_EQ(log.first<cast_event::SwitchFailed>()->reason,
                      "capture failed: sharing was canceled");
            EXPECT_TRUE(wait_decoded(decoded() + 10)) << "the old source goes on";
            EXPECT_EQ(log.count<cast_event::Switched>(), 0);
        }
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(capture->started(),
                  (std::vector<CaptureSource>{MonitorSource{0}, MonitorSource{0, true}}))
            << "one question for the new choice, none for going back";
        EXPECT_EQ(capture->running(), 0);
    }
}

// The person chooses in the system's dialog, and a newer request comes right after the choice's
// first picture, before the cast has looked at it (the poll is widened so that it lands there).
// The choice is switched to, the newer request then asks beside it, and the cast never stops
// showing what it captures.
TEST_F(CastSources, ANewerRequestRightAfterAChoicesFirstPictureLeavesNoCaptureHeld) {
    ask_for_monitor_one(
        FakeCaptureScript().asks_person_for(100ms).pictures(100ms, 20ms, 10000, blue_picture()));
    capture->script_later_starts(
        MonitorSource{0},
        FakeCaptureScript().asks_person_for(100ms).pictures(100ms, 20ms, 10000, green_picture()));
    CastConfig c = config();
    c.timings.capture_poll = 1000ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(wait_decoded(3));
    request_switch(cast.switch_slot, MonitorSource{0, true});
    ASSERT_TRUE(wait_started(2)) << "the choice was never asked for";
    std::this_thread::sleep_for(400ms);  // the choice's first picture came; the cast looks later
    request_switch(cast.switch_slot, MonitorSource{1, true});
    EXPECT_TRUE(log.wait_until(
        [](const auto& events) {
            return testing::EventLog::count_in<cast_event::Switched>(events) == 2;
        },
        10s))
        << "the cast froze: " << log.count<cast_event::Switched>() << " switch(es)";
    EXPECT_TRUE(shows(blue)) << "the newer choice is not shown";
    EXPECT_TRUE(wait_decoded(decoded() + 10));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(capture->started(),
              (std::vector<CaptureSource>{MonitorSource{0}, MonitorSource{0, true},
                                          MonitorSource{1, true}}));
    EXPECT_EQ(log.count<cast_event::SwitchFailed>(), 0);
    EXPECT_EQ(capture->running(), 0);
}

// A choice whose stream runs but sends nothing (a still screen, on a compositor that sends only
// changes) takes over once it has been silent for the wait, as a cast's start does: "switched",
// the last picture repeated meanwhile, and the choice's first change cast.
TEST_F(CastSources, AChoiceWhoseStreamSendsNothingTakesOverAfterTheSilentWait) {
    ask_for_monitor_one(FakeCaptureScript().asks_person_for(200ms).stream_runs_at(640, 360).picture(
        4000ms, blue_picture()));
    CastConfig c = config();
    c.timings.silent_stream_wait = 300ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(wait_decoded(3));
    request_switch(cast.switch_slot, MonitorSource{1, true});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>(3s))
        << "the silent choice did not take over before its first change";
    EXPECT_TRUE(wait_decoded(decoded() + 5)) << "the last picture is not repeated";
    EXPECT_TRUE(red(seen().last_picture->mean_yuv(300, 160, 40, 40)));
    EXPECT_TRUE(shows(blue, 10s)) << "the choice's first change is not cast";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(log.count<cast_event::Switched>(), 1);
    EXPECT_EQ(log.count<cast_event::SourceLost>(), 0);
}

// The cast's source goes away (its window closed) while the system's dialog asks for a new one:
// the question stays open, and the person's answer decides. A choice is switched to without a
// second question; a decline leaves the source lost.
TEST_F(CastSources, TheSourceGoingWhileTheDialogAsksLeavesItToThePersonsAnswer) {
    struct Case {
        const char* what;
        FakeCaptureScript dialog;
        bool chosen;
    };
    const Case cases[] = {
        {"chosen",
         FakeCaptureScript().asks_person_for(1500ms).pictures(1500ms, 20ms, 10000, blue_picture()),
         true},
        {"declined",
         FakeCaptureScript().asks_person_for(1500ms).fail(
             1500ms, CaptureError::failed("sharing was canceled")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        ask_for_monitor_one(c.dialog);
        CastHandle cast = start(config());
        ASSERT_TRUE(wait_decoded(decoded() + 3));
        request_switch(cast.switch_slot, MonitorSource{1, true});
        ASSERT_TRUE(wait_started(2)) << "the new choice was never asked for";
        capture->close_now(MonitorSource{0});
        EXPECT_TRUE(wait_decoded(decoded() + 5)) << "the last picture is not repeated";
        EXPECT_EQ(log.count<cast_event::SourceLost>(), 0) << "lost while the person is asked";
        if (c.chosen) {
            ASSERT_TRUE(log.wait_for<cast_event::Switched>());
            EXPECT_TRUE(shows(blue)) << "the choice is not shown";
            EXPECT_EQ(log.count<cast_event::SourceLost>(), 0);
        } else {
            ASSERT_TRUE(log.wait_for<cast_event::SourceLost>());
            const std::vector<CastEvent> events = log.events();
            const auto failed = std::find_if(events.begin(), events.end(), [](const CastEvent& e) {
                return std::holds_alternative<cast_event::SwitchFailed>(e);
            });
            const auto lost = std::find_if(events.begin(), events.end(), [](const CastEvent& e) {
                return std::holds_alternative<cast_event::SourceLost>(e);
            });
            ASSERT_NE(failed, events.end()) << "the decline was not told";
            EXPECT_LT(failed - events.begin(), lost - events.begin());
            EXPECT_EQ(log.count<cast_event::Switched>(), 0);
        }
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->end_reason, "stopped");
        EXPECT_EQ(capture->started(),
                  (std::vector<CaptureSource>{MonitorSource{0}, MonitorSource{1, true}}))
            << "the person was asked a second time";
        EXPECT_EQ(capture->running(), 0);
    }
}

// The cast's source goes away while the system's dialog asks; the person's choice takes over once
// its stream has been silent for the wait, then breaks before its first picture. Nothing is left
// to cast: the source is lost, as after a decline, the last picture goes on, and a switch brings
// pictures back.
TEST_F(CastSources, AChoiceThatBreaksBeforeItsFirstPictureAfterTheSourceWentLeavesTheSourceLost) {
    ask_for_monitor_one(FakeCaptureScript().asks_person_for(1500ms).stream_runs_at(640, 360));
    CastConfig c = config();
    c.timings.silent_stream_wait = 300ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(wait_decoded(3));
    request_switch(cast.switch_slot, MonitorSource{1, true});
    ASSERT_TRUE(wait_started(2)) << "the new choice was never asked for";
    capture->close_now(MonitorSource{0});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>(5s)) << "the silent choice did not take over";
    capture->fail_now(MonitorSource{1}, CaptureError::failed("the stream broke"));
    ASSERT_TRUE(log.wait_for<cast_event::SourceLost>()) << "no source left, and nothing said";
    EXPECT_EQ(source_events(),
              (std::vector<std::string>{
                  "Switched", "SwitchFailed(\"capture failed: the stream broke\")", "SourceLost"}));
    EXPECT_TRUE(wait_decoded(decoded() + 5)) << "the last picture is not repeated";
    request_switch(cast.switch_slot, MonitorSource{0});
    EXPECT_TRUE(log.wait_until([](const auto& events) {
        return testing::EventLog::count_in<cast_event::Switched>(events) == 2;
    })) << "the lost cast did not take the next switch";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(capture->running(), 0);
}

// The cast's source goes away while the system's dialog asks, the person declines and asks again
// at once: the loss, the decline and the new request reach the cast in one look (the poll is
// widened so that they do). The new request is asked, never dropped, and its answer decides: a
// choice is cast, a decline leaves the source lost.
TEST_F(CastSources, AskingAgainAsTheSourceWentAndTheDialogWasDeclinedIsAnswered) {
    const std::string declined = "SwitchFailed(\"capture failed: sharing was canceled\")";
    struct Case {
        const char* what;
        FakeCaptureScript again;  // what the second question does
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"chosen",
         FakeCaptureScript().asks_person_for(100ms).pictures(100ms, 20ms, 10000, blue_picture()),
         {declined, "Switched"}},
        {"declined",
         FakeCaptureScript().asks_person_for(100ms).fail(
             100ms, CaptureError::failed("sharing was canceled")),
         {declined, declined, "SourceLost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        ask_for_monitor_one(FakeCaptureScript().asks_person_for(300ms).fail(
            300ms, CaptureError::failed("sharing was canceled")));
        capture->script_later_starts(MonitorSource{1}, c.again);
        CastConfig slow_poll = config();
        slow_poll.timings.capture_poll = 1000ms;
        CastHandle cast = start(slow_poll);
        ASSERT_TRUE(wait_decoded(decoded() + 3));
        request_switch(cast.switch_slot, MonitorSource{1, true});
        ASSERT_TRUE(wait_started(2)) << "the first question was never asked";
        capture->close_now(MonitorSource{0});
        request_switch(cast.switch_slot, MonitorSource{1, true});  // the decline comes meanwhile
        ASSERT_TRUE(log.wait_until([n = c.events.size()](const auto& events) {
            return testing::EventLog::count_in<cast_event::Switched>(events) +
                       testing::EventLog::count_in<cast_event::SwitchFailed>(events) +
                       testing::EventLog::count_in<cast_event::SourceLost>(events) >=
                   static_cast<int>(n);
        })) << "the second question was not answered";
        EXPECT_EQ(source_events(), c.events);
        if (c.events.back() == "Switched") {
            EXPECT_TRUE(shows(blue)) << "the choice is not shown";
        }
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->end_reason, "stopped");
        EXPECT_EQ(capture->started(),
                  (std::vector<CaptureSource>{MonitorSource{0}, MonitorSource{1, true},
                                              MonitorSource{1, true}}))
            << "the second request was dropped";
        EXPECT_EQ(capture->running(), 0);
    }
}

// The cast's capture breaks while the system's dialog asks for a new choice: the question stays,
// and the person's answer decides. A choice is cast; a decline is told, and the cast then ends
// with the capture's failure, as it would have without the question.
TEST_F(CastSources, TheCaptureBreakingWhileTheDialogAsksLeavesItToThePersonsAnswer) {
    struct Case {
        const char* what;
        FakeCaptureScript dialog;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"chosen",
         FakeCaptureScript().asks_person_for(1500ms).pictures(1500ms, 20ms, 10000, blue_picture()),
         {"Switched"}},
        {"declined",
         FakeCaptureScript().asks_person_for(1500ms).fail(
             1500ms, CaptureError::failed("sharing was canceled")),
         {"SwitchFailed(\"capture failed: sharing was canceled\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        ask_for_monitor_one(c.dialog);
        CastHandle cast = start(config());
        ASSERT_TRUE(wait_decoded(decoded() + 3));
        request_switch(cast.switch_slot, MonitorSource{1, true});
        ASSERT_TRUE(wait_started(2)) << "the new choice was never asked for";
        capture->fail_now(MonitorSource{0}, CaptureError::failed("the stream broke"));
        if (c.events.back() == "Switched") {
            ASSERT_TRUE(log.wait_for<cast_event::Switched>()) << "the choice was dropped";
            EXPECT_TRUE(shows(blue)) << "the choice is not shown";
            request_stop(cast.stop);
        }
        CastResult result = join_cast_thread(std::move(cast));
        EXPECT_EQ(source_events(), c.events);
        if (c.events.back() == "Switched") {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->end_reason, "stopped");
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(),
                      make_cast_error("capture", "capture failed: the stream broke"));
        }
        EXPECT_EQ(capture->started(),
                  (std::vector<CaptureSource>{MonitorSource{0}, MonitorSource{1, true}}))
            << "the person was asked a second time";
        EXPECT_EQ(capture->running(), 0);
    }
}

// A switch fails before the new source's first picture, and the person asks for another source
// just as the failed capture is stopped: the failure is told, then the request is taken.
TEST_F(CastSources, ARequestThatComesAsASwitchFailsIsTakenAfterTheFailure) {
    capture->script(
        WindowSource{"Notes"},
        FakeCaptureScript().fail(100ms, CaptureError::failed("the window is unreadable")));
    capture->script(WindowSource{"Music"},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, green_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    capture->when_stopped(WindowSource{"Notes"},
                          [&cast] { request_switch(cast.switch_slot, WindowSource{"Music"}); });
    request_switch(cast.switch_slot, WindowSource{"Notes"});
    ASSERT_TRUE(log.wait_until([](const auto& events) {
        return testing::EventLog::count_in<cast_event::Switched>(events) == 2;
    })) << "the request made as the switch failed was dropped";
    EXPECT_EQ(
        source_events(),
        (std::vector<std::string>{
            "Switched", "SwitchFailed(\"capture failed: the window is unreadable\")", "Switched"}));
    EXPECT_TRUE(shows(green)) << "the new source is not shown";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(capture->started().back(), CaptureSource(WindowSource{"Music"}));
    EXPECT_EQ(capture->running(), 0);
}

// The captured window closes and a switch request comes in the same look (the poll is widened so
// that they do): the source is lost, and the request is then taken as in the lost state.
TEST_F(CastSources, ARequestThatComesAsTheSourceGoesIsTakenAfterTheLoss) {
    capture->script(WindowSource{"Notes"},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, green_picture()));
    CastConfig slow_poll = config();
    slow_poll.timings.capture_poll = 1000ms;
    CastHandle cast = start(slow_poll);
    ASSERT_TRUE(wait_decoded(3));
    capture->close_now(MonitorSource{0});
    request_switch(cast.switch_slot, WindowSource{"Notes"});
    EXPECT_TRUE(log.wait_for<cast_event::Switched>()) << "the request was dropped";
    EXPECT_TRUE(shows(green)) << "the window is not shown";
    EXPECT_EQ(source_events(), (std::vector<std::string>{"SourceLost", "Switched"}));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
}

TEST_F(CastSources, TheWaitForTheFirstPictureDoesNotCountWhileTheSystemAsksThePerson) {
    // The system's dialog stays open three times as long as the cast waits for a first picture.
    capture->script(MonitorSource{0}, FakeCaptureScript().asks_person_for(3000ms).pictures(
                                          3000ms, 20ms, 10000, red_picture()));
    CastConfig c = config();
    c.timings.first_picture_limit = 1000ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(wait_decoded(5));
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
}

TEST_F(CastSources, ADialogThePersonCancelsEndsTheCastAtOnceWithItsText) {
    capture->script(MonitorSource{0}, FakeCaptureScript().asks_person_for(300ms).fail(
                                          300ms, CaptureError::failed("sharing was canceled")));
    CastConfig c = config();
    c.timings.first_picture_limit = 60000ms;  // far beyond the test's own time-out
    CastHandle cast = start(c);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), make_cast_error("capture", "capture failed: sharing was canceled"));
}

TEST_F(CastSources, TheLastOfTwoSwitchRequestsWins) {
    capture->script(WindowSource{"Music"},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, green_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    {
        // Both requests land before the cast thread looks (it looks under this lock); only the
        // second is cast, the first is dropped without a word.
        std::lock_guard lock(cast.switch_slot->mutex);
        cast.switch_slot->source = WindowSource{"Notes"};
        cast.switch_slot->source = WindowSource{"Music"};
    }
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
    for (const CaptureSource& source : capture->started()) {
        EXPECT_NE(source, CaptureSource(WindowSource{"Notes"}));
    }
    EXPECT_EQ(log.count<cast_event::Switched>(), 1);
}

TEST_F(CastSources, AClosedSourceIsLostAndTheLastPictureKeepsComing) {
    capture->script(WindowSource{"Notes"},
                    FakeCaptureScript().pictures(0ms, 20ms, 15, green_picture()).close(400ms));
    CastHandle cast = start(config(WindowSource{"Notes"}));
    ASSERT_TRUE(log.wait_for<cast_event::SourceLost>());
    std::size_t after_loss = seen().video.size();
    ASSERT_TRUE(receiver.wait_until(
        [&](const test_receiver::Observations& o) { return o.video.size() >= after_loss + 8; },
        5s));
    // A switch to the monitor brings pictures back.
    request_switch(cast.switch_slot, MonitorSource{0});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value());
    EXPECT_GT(result->repeated_frames, 0u);
    EXPECT_EQ(result->end_reason, "stopped");
}

TEST_F(CastSources, ACaptureThatFailsOnItsOwnEndsTheCastAsACaptureFailure) {
    capture->script(MonitorSource{0}, FakeCaptureScript()
                                          .pictures(0ms, 20ms, 10, red_picture())
                                          .fail(300ms, CaptureError::failed("read-back failed")));
    CastResult result = join_cast_thread(start(config()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), make_cast_error("capture", "capture failed: read-back failed"));
    EXPECT_EQ(log.events().back(),
              CastEvent(cast_event::Ended{"capture failed: read-back failed"}));
}

TEST_F(CastSources, AStillPictureIsRepeatedAndReportedOnce) {
    capture->script(MonitorSource{0}, FakeCaptureScript()
                                          .pictures(0ms, 16ms, 5, red_picture())
                                          .pictures(3000ms, 16ms, 5, red_picture()));
    CastConfig c = config();
    c.fps = 60;
    c.timings.still_repeat_period = 30ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(log.wait_until([](const auto& events) {
        return testing::EventLog::count_in<cast_event::Still>(events) >= 2;
    }));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(log.first<cast_event::Still>()->still, true);
    std::vector<CastEvent> events = log.events();
    std::vector<bool> stills;
    for (const CastEvent& e : events) {
        if (auto* s = std::get_if<cast_event::Still>(&e)) {
            stills.push_back(s->still);
        }
    }
    EXPECT_EQ(stills, (std::vector<bool>{true, false}));
    EXPECT_GE(result->repeated_frames, 18u);
}

TEST_F(CastSources, TheScreenLockIsReportedWhenItChanges) {
    locked->store(true);
    CastHandle cast = start(config());
    ASSERT_TRUE(log.wait_for<cast_event::ScreenLocked>());
    EXPECT_EQ(log.first<cast_event::ScreenLocked>()->locked, true);
    locked->store(false);
    ASSERT_TRUE(log.wait_until([](const auto& events) {
        return testing::EventLog::count_in<cast_event::ScreenLocked>(events) == 2;
    }));
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
}

TEST_F(CastSources, SoundIsStampedOnTheCastsTimelineAndFollowsTheWindow) {
    capture->script(WindowSource{"Notes"},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, green_picture()));
    // Each capture call plays 1024-frame runs every poll period until it is told to stop.
    for (int i = 0; i < 4; ++i) {
        sound->add_call({FakeSoundCapture::repeat(std::vector<float>(2 * 256, 0.25f))});
    }
    CastConfig c = config(WindowSource{"Notes"});
    c.send_audio = true;
    CastHandle cast = start(c);
    ASSERT_TRUE(receiver.wait_until(
        [](const test_receiver::Observations& o) { return o.audio.size() >= 30; }, 10s));
    request_switch(cast.switch_slot, WindowSource{"Music"});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>());
    // The sound thread moves to the other window's process.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         sound->targets().back() != SoundTarget(777) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value());

    auto audio = seen().audio;
    ASSERT_GE(audio.size(), 30u);
    const std::uint64_t start = audio.front().pts;
    for (std::size_t n = 1; n < audio.size(); ++n) {
        EXPECT_TRUE(whole_sound_frames_apart(start, audio[n].pts)) << n;
        EXPECT_GT(audio[n].pts, audio[n - 1].pts);
    }
    EXPECT_GE(result->audio_packets, audio.size());
    // The sound followed the window: first its process, then the other window's.
    std::vector<SoundTarget> targets = sound->targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), SoundTarget(4242)), targets.end());
    EXPECT_EQ(targets.back(), SoundTarget(777));
}

TEST_F(CastSources, ALostLinkIsReconnected) {
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    receiver.close_connection();
    ASSERT_TRUE(log.wait_for<cast_event::Reconnecting>());
    ASSERT_TRUE(log.wait_for<cast_event::Reconnected>());
    int decoded_then = decoded();
    EXPECT_TRUE(wait_decoded(decoded_then + 5));  // a new key frame lets the receiver decode again
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->reconnects, 1u);
    EXPECT_EQ(capture->started().size(), 1u) << "a reconnection keeps the running capture";
}

TEST_F(CastSources, AReceiverThatNeverComesBackEndsTheCast) {
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    receiver.stop();
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              make_cast_error("network", "the receiver could not be reached again"));
    EXPECT_EQ(log.events().back(),
              CastEvent(cast_event::Ended{"the receiver could not be reached again"}));
}

}  // namespace
}  // namespace tovimar
