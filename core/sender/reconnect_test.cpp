// Reconnection against the receiver double on real TLS over loopback: a receiver that goes away and
// comes back, one that never does, one that now refuses, and the receiver's own ways of ending a
// session (the three end reasons end the cast; any other "bye", a closed connection or silence
// make the sender reconnect).
#include <gtest/gtest.h>

#include "core/link/known_receivers.hpp"
#include "core/sender/testing/network_fault_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::NetworkFaultTest;

// Groups the tests that need no parameter under one suite, apart from the parameterized
// ReceiverBye below.
class Reconnection : public NetworkFaultTest {};

// The index of the first event of type E, or -1.
template <class E>
int index_of(const std::vector<CastEvent>& events) {
    // A linear scan gives the position of the first match, so two kinds of event can be ordered by
    // comparing positions; a kind that never came gives -1.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<E>(events[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(Reconnection, AReceiverBackAfterTwoSecondsIsReachedAgainWithAKeyFrameFirst) {
    // The product's own watch period and waits (1 s, 2 s, 3 s ...): the receiver is back before
    // the second attempt.
    script_pictures();
    CastConfig c = config();
    // A default-constructed CastTimings holds the product's values; only these three are copied
    // over, and every other timing keeps the fixture's value from config().
    const CastTimings product;
    c.timings.network_watch_poll = product.network_watch_poll;
    c.timings.reconnect_step = product.reconnect_step;
    c.timings.reconnect_waits = product.reconnect_waits;
    CastHandle cast = start(c);
    ASSERT_TRUE(events.wait_for<cast_event::Casting>());
    ASSERT_TRUE(wait_video_frames(10));

    receiver->stop();
    // Taken once the receiver has stopped, so `seen.video[before]` is the first frame that reaches
    // the receiver after the reconnection.
    const std::size_t before = receiver->observations().video.size();
    std::this_thread::sleep_for(2s);
    receiver->restart();

    // A longer limit than the default wait, since the product's waits (1 s, then 2 s) come before
    // the attempt that can succeed.
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>(15s));
    ASSERT_TRUE(wait_video_frames(before + 5));
    // The cast is stopped from outside, which is why its end reason is "stopped" and not a link
    // failure.
    auto [result, took] = stop_and_join(std::move(cast));

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->reconnects, 1u);
    EXPECT_EQ(result->end_reason, "stopped");
    const auto seen = receiver->observations();
    EXPECT_EQ(seen.connections, 2);
    ASSERT_GT(seen.video.size(), before);
    EXPECT_TRUE(seen.video[before].key) << "the new session starts with a key frame";

    const std::vector<CastEvent> all = events.events();
    EXPECT_EQ(EventLog::count_in<cast_event::Reconnecting>(all), 1);
    EXPECT_EQ(EventLog::count_in<cast_event::Reconnected>(all), 1);
    // Both counts are checked first; with exactly one of each event, neither index is -1 and the
    // order check is meaningful.
    EXPECT_LT(index_of<cast_event::Reconnecting>(all), index_of<cast_event::Reconnected>(all));
    const auto& reconnecting =
        std::get<cast_event::Reconnecting>(all[index_of<cast_event::Reconnecting>(all)]);
    EXPECT_FALSE(reconnecting.reason.empty());
    // Ended is expected as the very last event, after both reconnection events.
    EXPECT_EQ(all.back(), CastEvent(cast_event::Ended{"stopped"}));
}

TEST_F(Reconnection, AReceiverThatNeverReturnsEndsTheCastAfterTenAttempts) {
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_video_frames(5));
    receiver->stop();

    // Nothing asks the cast to stop: the join returns only once the reconnection gives up on its
    // own.
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              make_cast_error("network", "the receiver could not be reached again"));
    const std::vector<CastEvent> all = events.events();
    // The whole series of attempts emits a single Reconnecting and never a Reconnected.
    EXPECT_EQ(EventLog::count_in<cast_event::Reconnecting>(all), 1);
    EXPECT_EQ(EventLog::count_in<cast_event::Reconnected>(all), 0);
    EXPECT_EQ(all.back(), CastEvent(cast_event::Ended{"the receiver could not be reached again"}));
}

TEST_F(Reconnection, EachOfTheTenAttemptsMeetsAReceiverThatNowRefuses) {
    // Reachable, but every new connection is turned away: ten attempts, then "network".
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_video_frames(5));
    // Every later hello is turned away; closing the live connection then makes the sender start
    // reconnecting.
    receiver->update([](test_receiver::Options& o) { o.refuse_hello = "busy"; });
    receiver->close_connection();

    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "network");
    // One connection for the first session plus one per attempt: reconnect() makes one attempt
    // after each wait in reconnect_waits, and each attempt reaches the receiver before it is
    // refused.
    EXPECT_EQ(receiver->observations().connections, 1 + 10);
}

// A reason the receiver sends in its bye, and whether that reason should end the cast or make the
// sender reconnect.
struct EndCase {
    const char* reason;
    bool ends_the_cast;
};

class ReceiverBye : public NetworkFaultTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReceiverBye, EndsTheCastOrReconnects) {
    const EndCase end = GetParam();
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_video_frames(5));
    receiver->send_bye(end.reason);

    if (end.ends_the_cast) {
        // When no Ended arrives within 10 s, the failure reports the events seen and the
        // receiver's state. It then asks the cast to stop, so the join below returns.
        if (!events.wait_for<cast_event::Ended>(10s)) {
            std::string seen;
            for (const CastEvent& e : events.events()) {
                seen += cast_event_text(e) + "; ";
            }
            const auto o = receiver->observations();
            std::string log;
            // Starts at most eight entries from the end, e.g. 20 entries give indices 12 to 19;
            // fewer than nine entries start at 0.
            for (std::size_t i = o.stream_log.size() > 8 ? o.stream_log.size() - 8 : 0;
                 i < o.stream_log.size(); ++i) {
                log += o.stream_log[i] + " ";
            }
            ADD_FAILURE() << "no end: " << seen << " | receiver: open " << o.connection_open
                          << ", video " << o.video.size() << ", log " << log;
            request_stop(cast.stop);
        }
        CastResult result = join_cast_thread(std::move(cast));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->end_reason, end.reason);
        EXPECT_EQ(result->reconnects, 0u);
        EXPECT_EQ(events.count<cast_event::Reconnecting>(), 0);
        EXPECT_EQ(events.events().back(), CastEvent(cast_event::Ended{end.reason}));
        // An ending reason never leads to a second connection.
        EXPECT_EQ(receiver->observations().connections, 1);
        return;
    }
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>());
    // The receiver's reason, or the link's own when a send found the session closed first.
    EXPECT_TRUE(events.wait_for_event(cast_event::Reconnecting{end.reason}, 0ms) ||
                events.wait_for_event(cast_event::Reconnecting{"connection lost"}, 0ms));
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->reconnects, 1u);
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(receiver->observations().connections, 2);
}

// Only the three exact reasons end the cast; "Replaced" shows that the match is case-sensitive,
// and "done" and the empty reason reconnect.
INSTANTIATE_TEST_SUITE_P(Reasons, ReceiverBye,
                         ::testing::Values(EndCase{"replaced", true},
                                           EndCase{"receiver_stopped", true},
                                           EndCase{"stopped_by_receiver", true},
                                           EndCase{"done", false}, EndCase{"", false},
                                           EndCase{"Replaced", false}),
                         [](const auto& info) {
                             // The case's reason becomes the test name; the empty reason is
                             // renamed "empty", since a test name cannot be empty.
                             std::string name = info.param.reason;
                             return name.empty() ? std::string("empty") : name;
                         });

TEST_F(Reconnection, AClosedConnectionReconnects) {
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_video_frames(5));
    receiver->close_connection();
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>());
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->reconnects, 1u);
}

TEST_F(Reconnection, KeepsTheReceiversThatThePagePairedOrForgotDuringTheCast) {
    KnownReceivers before = load_known_receivers(folder.path());
    // Any fixed fingerprint serves here; it is stored under both the old and the new name.
    Fingerprint other{};
    other.fill(0x42);
    ASSERT_TRUE(remember_receiver(before, "old-tv", other, "Old TV"));
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(wait_video_frames(5));

    // The page changes the store while the cast runs, from copies of its own.
    KnownReceivers page = load_known_receivers(folder.path());
    ASSERT_TRUE(forget_known_receiver(page, "old-tv"));
    ASSERT_TRUE(remember_receiver(page, "new-tv", other, "New TV"));
    // Forces a reconnection while the store holds the page's changes; the checks after the cast
    // show that the cast kept them and also kept its own receiver's pin.
    receiver->close_connection();
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>());
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;

    const KnownReceivers after = load_known_receivers(folder.path());
    EXPECT_FALSE(pinned_fingerprint(after, "old-tv"));
    EXPECT_EQ(pinned_fingerprint(after, "new-tv"), other);
    EXPECT_EQ(pinned_fingerprint(after, "test-receiver"), receiver->fingerprint());
}

TEST_F(Reconnection, ASilentReceiverIsLeftAndReachedAgain) {
    // The receiver answers the handshake, then says nothing; the silence limit is shortened.
    receiver->update([](test_receiver::Options& o) {
        // The receiver goes silent once streaming starts and sends no periodic statistics, so
        // nothing reaches the sender during the session.
        o.silent_at = test_receiver::SilentAt::Streaming;
        o.stats_interval = 0ms;
    });
    script_pictures();
    CastConfig c = config();
    // Shortened so that the sender gives up on the silent session after 600 ms.
    c.timings.link.session.silence_limit = 600ms;
    CastHandle cast = start(c);
    ASSERT_TRUE(events.wait_for<cast_event::Casting>());
    // The next session hears from the receiver often enough.
    receiver->update([](test_receiver::Options& o) {
        o.silent_at = test_receiver::SilentAt::Never;
        o.stats_interval = 100ms;
    });
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>());
    // The link's reason, or "connection lost" when a send found the session closed first.
    EXPECT_TRUE(events.wait_for_event(cast_event::Reconnecting{"the receiver went silent"}, 0ms) ||
                events.wait_for_event(cast_event::Reconnecting{"connection lost"}, 0ms));
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // At least one, because the options change can race with the first reconnection and leave one
    // more session silent.
    EXPECT_GE(result->reconnects, 1u);
}

}  // namespace
}  // namespace tovimar
