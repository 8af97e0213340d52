// A cast's life from start to result against the receiver double: the end reasons and their order
// (Ended, then the result), failures before Casting (no Ended), refused configurations, and engine
// threads that crash without taking the process down or leaving the caller waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/sender/cast_error.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/testing/engine_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::red_picture;

class CastLifecycle : public EngineFixture {};

TEST_F(CastLifecycle, AStoppedCastEndsWithEndedThenItsSummary) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    ASSERT_TRUE(wait_decoded(20));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const CastSummary& summary = *result;
    EXPECT_EQ(summary.end_reason, "stopped");
    EXPECT_EQ(summary.encoder, "x264");
    EXPECT_GT(summary.video_packets_sent, 10u);
    EXPECT_GE(summary.frames_arrived, summary.frames_taken);
    EXPECT_GE(summary.frames_taken, 1u);  // the rest may be repeats on a slow machine
    EXPECT_EQ(summary.encode_latencies_ms.size(),
              summary.video_packets_sent + summary.video_packets_dropped);
    EXPECT_TRUE(
        std::is_sorted(summary.encode_latencies_ms.begin(), summary.encode_latencies_ms.end()));
    EXPECT_GT(summary.encode_latencies_ms.back(), 0.0);  // measured when sent, not when submitted
    EXPECT_EQ(summary.final_bitrate, 2'000'000u);
    EXPECT_GT(summary.video_bytes, 0u);

    std::vector<CastEvent> events = log.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), CastEvent(cast_event::Connecting{}));
    EXPECT_EQ(events.back(), CastEvent(cast_event::Ended{"stopped"}));
    auto casting = log.first<cast_event::Casting>();
    EXPECT_EQ(*casting, (cast_event::Casting{"Test Receiver", 640, 360, "h264"}));
    EXPECT_EQ(log.first<cast_event::Bitrate>()->bps, 2'000'000u);

    // The receiver saw the red screen at the encoded size.
    auto seen = receiver.observations();
    ASSERT_TRUE(seen.last_picture);
    EXPECT_EQ(seen.last_picture->width, 640);
    EXPECT_EQ(seen.last_picture->height, 360);
    auto yuv = seen.last_picture->mean_yuv(0, 0, 640, 360);
    EXPECT_NEAR(yuv[0], 63, 4);
    EXPECT_NEAR(yuv[2], 239, 4);
    EXPECT_EQ(seen.bye_reason, "done");
}

TEST_F(CastLifecycle, ATimeLimitFinishesTheCast) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastConfig c = config();
    c.time_limit = 600ms;
    auto began = std::chrono::steady_clock::now();
    CastResult result = join_cast_thread(start(c));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "finished");
    EXPECT_GE(result->duration_s, 0.6);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(log.events().back(), CastEvent(cast_event::Ended{"finished"}));
}

TEST_F(CastLifecycle, TheReceiversEndReasonEndsTheCast) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_decoded(5));
    receiver.send_bye("stopped_by_receiver");
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped_by_receiver");
    EXPECT_EQ(log.events().back(), CastEvent(cast_event::Ended{"stopped_by_receiver"}));
    EXPECT_EQ(log.count<cast_event::Reconnecting>(), 0);
}

TEST_F(CastLifecycle, AStopBeforeTheFirstPictureSendsNoEnded) {
    // The monitor shows nothing for a long time: the cast waits for its first picture.
    capture->script(MonitorSource{0}, FakeCaptureScript().picture(60s, red_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(log.wait_for<cast_event::Connecting>());
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), make_cast_error("stopped", "stopped"));
    EXPECT_EQ(log.count<cast_event::Ended>(), 0);
    EXPECT_EQ(capture->running(), 0);  // the first capture was stopped and released
}

TEST_F(CastLifecycle, AMissingWindowGivesNoPictureAndReleasesTheProbe) {
    CastConfig c = config(WindowSource{"No such window"});
    c.timings.first_picture_limit = 300ms;
    CastResult result = join_cast_thread(start(c));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "no_picture");
    EXPECT_EQ(result.error().message,
              "no picture from the screen (is it locked, or the window gone?)");
    EXPECT_EQ(log.count<cast_event::Ended>(), 0);

    // A source that exists but shows no picture in time: the probe's capture is stopped too.
    capture->script(MonitorSource{0}, FakeCaptureScript().picture(60s, red_picture()));
    c = config(MonitorSource{0});
    c.timings.first_picture_limit = 200ms;
    result = join_cast_thread(start(c));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "no_picture");
    EXPECT_EQ(capture->running(), 0);
    EXPECT_GE(capture->stops(), 1);
}

TEST_F(CastLifecycle, ALinkFailureBeforeCastingIsTheResult) {
    capture->script(MonitorSource{0}, FakeCaptureScript().picture(0ms, red_picture()));
    receiver.update([](test_receiver::Options& o) { o.refuse_hello = "busy"; });
    CastResult result = join_cast_thread(start(config()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), make_cast_error("busy", "the receiver refused: busy"));
    EXPECT_EQ(log.count<cast_event::Casting>(), 0);
    EXPECT_EQ(log.count<cast_event::Ended>(), 0);
}

TEST_F(CastLifecycle, APairingCodeIsAskedForAfterNeedsCode) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    std::atomic<int> needs_code_before_ask{-1};
    CastHandle cast = start(config(), [&](const std::string& code) -> std::optional<std::string> {
        needs_code_before_ask = log.count<cast_event::NeedsCode>();
        return code;  // the user typed what the receiver shows
    });
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
    EXPECT_EQ(needs_code_before_ask, 1);
}

TEST_F(CastLifecycle, AReceiverThatGoesAwayWhileTheUserIsAskedEndsTheCastAtOnce) {
    // The user has not typed the code yet (the question is let go only after the cast's result is
    // in) when the receiver closes the connection: the cast fails as the network's, without
    // waiting for the answer.
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    CastConfig slow = config();
    slow.timings.link.reply = 60s;
    test_receiver::TestReceiver* gone = &receiver;
    CastHandle cast = start(slow, [answered, returned, gone](const std::string&) {
        gone->close_connection();
        answered.wait_for(5s);
        returned->store(true);
        return std::optional<std::string>();
    });
    CastResult result = join_cast_thread(std::move(cast));
    EXPECT_FALSE(returned->load()) << "the cast waited for the answer";
    answer.set_value();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              make_cast_error("network", "network error: the receiver closed the connection"));
    EXPECT_EQ(log.count<cast_event::NeedsCode>(), 1);
    EXPECT_EQ(log.count<cast_event::Casting>(), 0);
}

TEST_F(CastLifecycle, NeedsCodeNeverComesAfterTheCastsResult) {
    // The question for the code runs on a thread of its own, which may be slow to announce it:
    // here its NeedsCode is still being sent when the receiver goes away. The result must not
    // overtake it (the page would ask for a code, and come to the front, for a cast that has
    // failed). The sending looks out for the result for two seconds at most, so that a result that
    // overtakes it is seen.
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    struct Order {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> notes;
        void note(std::string what) {
            std::lock_guard lock(mutex);
            notes.push_back(std::move(what));
            changed.notify_all();
        }
        void wait_for(const std::string& what, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, limit, [&] {
                return std::find(notes.begin(), notes.end(), what) != notes.end();
            });
        }
    };
    auto order = std::make_shared<Order>();
    test_receiver::TestReceiver* gone = &receiver;
    StatusCallback status = [order, gone](CastEvent event) {
        if (std::holds_alternative<cast_event::NeedsCode>(event)) {
            gone->close_connection();
            order->wait_for("result", 2s);
            order->note("needs_code");
        }
    };
    CastHandle cast = start_cast_thread(
        config(), status, [](const std::string&) { return std::optional<std::string>(); },
        platform());
    CastResult result = join_cast_thread(std::move(cast));
    order->note("result");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "network");
    std::lock_guard lock(order->mutex);
    EXPECT_EQ(order->notes, (std::vector<std::string>{"needs_code", "result"}));
}

TEST_F(CastLifecycle, AStopDuringTheFirstConnectionEndsItAsStopped) {
    // Each case leaves the first connection waiting: for a reply (the configured limit is a
    // minute) or for the user to type the pairing code (the question is answered only after the
    // cast's result is in).
    using test_receiver::Options;
    using test_receiver::SilentAt;
    struct Case {
        const char* waiting_for;
        void (*change)(Options&);
        bool (*reached)(const test_receiver::Observations&);
    };
    const Case cases[] = {
        {"the hello", [](Options& o) { o.silent_at = SilentAt::Hello; },
         [](const auto& seen) { return seen.hello.has_value(); }},
        {"the admission", [](Options& o) { o.silent_at = SilentAt::Admission; },
         [](const auto& seen) { return seen.hello.has_value(); }},
        {"the accept", [](Options& o) { o.silent_at = SilentAt::Accept; },
         [](const auto& seen) { return seen.offer.has_value(); }},
        {"the pairing code",
         [](Options& o) {
             o.pair = test_receiver::PairMode::Pin;
             o.remember_senders = false;  // an earlier case was admitted
         },
         [](const auto& seen) { return !seen.shown_code.empty(); }},
    };
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting_for);
        receiver.update([&](Options& o) {
            o = Options{};
            c.change(o);
        });
        log.clear();
        std::promise<void> answer;
        std::shared_future<void> answered = answer.get_future().share();
        CastConfig slow = config();
        slow.timings.link.reply = 60s;
        CastHandle cast = start(slow, [answered](const std::string& code) {
            answered.wait_for(60s);
            return std::optional<std::string>(code);
        });
        ASSERT_TRUE(receiver.wait_until(c.reached, 20s));
        if (receiver.observations().shown_code.size() > 0) {
            ASSERT_TRUE(log.wait_for<cast_event::NeedsCode>());  // the question is with the user
        }
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        answer.set_value();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), make_cast_error("stopped", "stopped"));
        EXPECT_EQ(log.count<cast_event::Casting>(), 0);
        EXPECT_EQ(log.count<cast_event::Ended>(), 0);
    }
}

TEST_F(CastLifecycle, AThreadThatCannotStartEndsTheCastWithItsError) {
    // Each of the engine's threads in turn cannot be started; the ones that started before it
    // (the sound thread runs too) are stopped and joined, and the cast ends as a failure.
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    for (const char* failing :
         {"tovimar-sound", "tovimar-lock", "tovimar-pacing", "tovimar-network", "tovimar-superv"}) {
        SCOPED_TRACE(failing);
        log.clear();
        CastConfig c = config();
        c.send_audio = true;
        CastPlatform with = platform();
        with.start_thread = [failing](const char* name, std::function<void()> run) {
            if (std::string_view(name) == failing) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(run));
        };
        CastHandle cast = start(c, nullptr, with);
        StopFlag stop = cast.stop;
        CastResult result = join_cast_thread(std::move(cast));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), make_cast_error("other", "failed to spawn thread"));
        EXPECT_EQ(log.count<cast_event::Casting>(), 1);
        EXPECT_EQ(log.events().back(), CastEvent(cast_event::Ended{"failed to spawn thread"}));
        EXPECT_TRUE(
            receiver.wait_until([](const auto& seen) { return seen.bye_reason == "done"; }, 10s));
        // Every thread of the cast has let go of it (this test and the fixture keep theirs).
        auto until = std::chrono::steady_clock::now() + 10s;
        while (stop.use_count() > 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(stop.use_count(), 2);
    }
}

TEST_F(CastLifecycle, RefusesAConfigurationItCannotRun) {
    struct Case {
        void (*change)(CastConfig&);
    };
    const Case cases[] = {{[](CastConfig& c) { c.fps = 0; }},
                          {[](CastConfig& c) { c.max_width = 1; }},
                          {[](CastConfig& c) { c.bitrate = 0; }}};
    for (const Case& c : cases) {
        CastConfig bad = config();
        c.change(bad);
        CastResult result = join_cast_thread(start(bad));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, "other");
    }
    EXPECT_EQ(receiver.observations().connections, 0);
}

TEST_F(CastLifecycle, AThreadThatThrowsGivesTheCastThreadCrashed) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    std::atomic<int> recorded{0};
    set_engine_crash_recorder([&](const std::string&) { recorded += 1; });

    // The cast thread throws before the connection...
    CastResult early = join_cast_thread(start_cast_thread(
        config(),
        [](CastEvent e) {
            if (std::holds_alternative<cast_event::Connecting>(e)) {
                throw std::runtime_error("status failed");
            }
        },
        nullptr, platform()));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), make_cast_error("other", "the cast thread crashed"));

    // ...and the supervisor throws while ending a running cast.
    CastHandle cast = start_cast_thread(
        config(),
        [&](CastEvent e) {
            log.callback()(e);
            if (std::holds_alternative<cast_event::Ended>(e)) {
                throw std::runtime_error("status failed at the end");
            }
        },
        nullptr, platform());
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    request_stop(cast.stop);
    CastResult late = join_cast_thread(std::move(cast));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), make_cast_error("other", "the cast thread crashed"));

    // ...and what escapes the status callback as a new picture is taken (it ends the still
    // screen) ends the cast as a failure.
    capture->script(MonitorSource{0}, FakeCaptureScript()
                                          .pictures(0ms, 16ms, 5, red_picture())
                                          .pictures(3000ms, 16ms, 5, red_picture()));
    CastConfig still = config();
    still.fps = 60;
    still.timings.still_repeat_period = 30ms;
    still.time_limit = 20s;  // never longer, whatever happens
    CastResult in_sink = join_cast_thread(start_cast_thread(
        still,
        [](CastEvent e) {
            if (e == CastEvent(cast_event::Still{false})) {
                throw std::runtime_error("status failed on a new picture");
            }
        },
        nullptr, platform()));
    set_engine_crash_recorder(nullptr);
    ASSERT_FALSE(in_sink.has_value());
    EXPECT_EQ(in_sink.error(), make_cast_error("other", "status failed on a new picture"));
    EXPECT_EQ(recorded.load(), 3);
}

}  // namespace
}  // namespace tovimar
