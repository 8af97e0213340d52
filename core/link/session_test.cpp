// The streaming session: the send side's queues and key-frame wait on their own, then the writer,
// the reader and the close against the receiver double on loopback.
#include "core/link/session.hpp"

#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <mutex>

#include "core/link/session_core.hpp"
#include "core/link/testing/h264_sample.hpp"
#include "core/link/testing/link_runtime.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar {
namespace {

using test_receiver::BadFrame;
using test_receiver::Observations;
using test_receiver::Options;
using test_receiver::TestReceiver;
using namespace std::chrono_literals;

// A six-byte packet used wherever only the count, order or fate of frames matters, not what they
// hold.
const std::vector<std::uint8_t> kSmallPacket = {0, 0, 0, 1, 0x65, 0x88};

// A session whose writer never runs: the send side exactly as a blocked writer leaves it.
class SendSideTest : public ::testing::Test {
  protected:
    // The core is built directly with default settings and start_session_tasks is never called,
    // and io is never run. So no writer pops frames and no reader pushes events: the queues fill
    // and drain only as each test does it by hand.
    SendSideTest()
        : core(std::make_shared<detail::SessionCore>(asio::make_strand(io.get_executor()), nullptr,
                                                     nullptr, SessionSettings{})),
          session(core) {}

    // io must stay declared before core, because core's initializer takes io's executor and
    // members are built in declaration order.
    asio::io_context io;
    std::shared_ptr<detail::SessionCore> core;
    Session session;
};

// Traced: six non-key packets fill the video queue (Sent 0 to 5), and the seventh is Dropped and
// starts the key-frame wait. The pop below removes pts 0, which is why the frame popped at the end
// is pts 1.
TEST_F(SendSideTest, FullQueueDropsAndWaitsForAKeyFrame) {
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(session.send_video_packet(i, false, kSmallPacket), SendOutcome::Sent) << i;
    }
    EXPECT_FALSE(session.waiting_for_keyframe());
    EXPECT_EQ(session.send_video_packet(6, false, kSmallPacket), SendOutcome::Dropped);
    EXPECT_TRUE(session.waiting_for_keyframe());

    // While waiting, non-key packets are dropped without touching the queue...
    core->video.try_pop();
    EXPECT_EQ(session.send_video_packet(7, false, kSmallPacket), SendOutcome::Dropped);
    // Still five: the non-key packet was turned away by the wait, not by lack of room.
    EXPECT_EQ(session.queued_video_frames(), 5u);
    // ...the first key packet that finds room goes in and ends the wait...
    EXPECT_EQ(session.send_video_packet(8, true, kSmallPacket), SendOutcome::Sent);
    EXPECT_FALSE(session.waiting_for_keyframe());
    // ...and a key packet that finds the queue full is dropped and leaves the wait on.
    EXPECT_EQ(session.send_video_packet(9, true, kSmallPacket), SendOutcome::Dropped);
    // Packet 8 filled the sixth slot, so key packet 9 meets a full queue and the wait comes back
    // on.
    EXPECT_TRUE(session.waiting_for_keyframe());

    // The queued frames are the complete type-2 frames, in order.
    EXPECT_EQ(core->video.try_pop(), build_video_frame(1, false, kSmallPacket));
}

// Each half checks one cause of Closed. The first is the closed flag, which blocks video and also
// audio even though audio was accepted.
TEST_F(SendSideTest, ClosedSessionAcceptsNothing) {
    core->closed = true;
    EXPECT_EQ(session.send_video_packet(1, true, kSmallPacket), SendOutcome::Closed);
    core->audio_accepted = true;
    session.send_audio_packet(1, kSmallPacket);
    EXPECT_EQ(core->video.size() + core->audio.size(), 0u);

    // Clearing the flag isolates the second cause: the receiving end of the video queue closed, as
    // run_writer does when it ends.
    core->closed = false;
    core->video.close_receiver();  // the writer has gone
    EXPECT_EQ(session.send_video_packet(2, true, kSmallPacket), SendOutcome::Closed);
}

// Audio is ignored until audio_accepted is set. After that, 40 sends leave exactly
// kAudioQueueFrames queued, and the head is still pts 0: the overflow is dropped from the newest
// end, not the oldest.
TEST_F(SendSideTest, AudioOnlyWhenAcceptedAndNeverBeyondItsQueue) {
    session.send_audio_packet(1, kSmallPacket);
    EXPECT_EQ(core->audio.size(), 0u);
    core->audio_accepted = true;
    for (int i = 0; i < 40; ++i) {
        session.send_audio_packet(i, kSmallPacket);
    }
    EXPECT_EQ(core->audio.size(), kAudioQueueFrames);
    EXPECT_EQ(core->audio.try_pop(), build_audio_frame(0, kSmallPacket));
}

// Runs real sessions over loopback against a TestReceiver, through the LinkRuntime's own threads,
// so writer and reader run as in production.
class StreamingTest : public ::testing::Test {
  protected:
    static Options quiet() {
        Options options;
        options.stats_interval = 0ms;  // only what a test sends
        return options;
    }

    // Throws after recording the failure, so a test that cannot connect stops here instead of
    // using an empty result.
    Session connect(TestReceiver& receiver, ConnectSettings settings = testing::fast_settings()) {
        auto session = link.connect(receiver.endpoint(), {}, std::nullopt, settings);
        if (!session) {
            ADD_FAILURE() << link_error_message(session.error());
            throw std::runtime_error("no session");
        }
        return std::move(session).value();
    }

    // Events until (and with) SessionEvent::Closed, or until the wait runs out.
    static std::vector<SessionEvent> events_until_closed(Session& session,
                                                         std::chrono::milliseconds wait = 10s) {
        // Polls every 5 ms and keeps the Closed event itself. If the wait runs out first, the
        // partial list makes closed_reason report "(not closed)" or "(no event)".
        std::vector<SessionEvent> events;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = session.next_event()) {
                events.push_back(*event);
                if (std::holds_alternative<SessionEvent::Closed>(event->value)) {
                    break;
                }
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return events;
    }

    // Only the last event is inspected, so a Closed that is not last is not found.
    static std::string closed_reason(const std::vector<SessionEvent>& events) {
        if (events.empty()) {
            return "(no event)";
        }
        const auto* closed = std::get_if<SessionEvent::Closed>(&events.back().value);
        return closed ? closed->reason : "(not closed)";
    }

    // The runtime's destructor stops and joins its threads, after each test's sessions are gone.
    testing::LinkRuntime link;
};

// With a 60 s interval, only the ping sent at once can arrive, because write_frames starts
// next_tick at Clock::now(). With 50 ms, the gap measured from the second ping on would be near
// zero if the ticks came as a burst.
TEST_F(StreamingTest, FirstPingAtOnceThenEveryInterval) {
    TestReceiver receiver(quiet());
    auto settings = testing::fast_settings();
    settings.session.ping_interval = 60s;
    {
        auto session = connect(receiver, settings);
        EXPECT_TRUE(receiver.wait_until([](const Observations& o) { return o.pings >= 1; }, 10s));
        link.close(std::move(session));
    }
    settings.session.ping_interval = 50ms;
    auto session = connect(receiver, settings);
    EXPECT_TRUE(receiver.wait_until([](const Observations& o) { return o.pings >= 6; }, 10s));
    const auto times = receiver.observations().ping_times;
    EXPECT_GE(times.back() - times[1], 2 * 50ms);  // the ticks are spread, not a burst
    link.close(std::move(session));
}

// Checks that every picture arrives in order, decodes and keeps its colour. It also checks that
// the stream ends with the bye and then the TLS close.
TEST_F(StreamingTest, RealPicturesThenByeThenTlsCloseOnAHealthyClose) {
    const auto pictures = testing::flat_h264(320, 240, 12, 200, 90, 160);
    if (pictures.empty()) {
        GTEST_SKIP() << "libavcodec has no libx264 encoder here";
    }
    TestReceiver receiver(quiet());
    auto session = connect(receiver);
    std::mutex written_mutex;
    std::vector<std::uint64_t> written;  // the pts of each packet the writer put on the connection
    // Called on a runtime thread, after the frame is written, from write_frames via video_written.
    // The mutex guards against the test thread reading at the end.
    session.on_video_written([&](std::uint64_t pts) {
        std::lock_guard lock(written_mutex);
        written.push_back(pts);
    });
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(session.send_video_packet(i * 33'333, pictures[i].key, pictures[i].data),
                  SendOutcome::Sent);
        // After every fourth packet, the loop waits until all packets sent so far have arrived. At
        // most four are then pending, so the six-frame video queue never drops.
        if (i % 4 == 3) {
            receiver.wait_until([&](const Observations& o) { return o.video.size() > i; }, 10s);
        }
    }
    // True only when close_session completed within the default 20 s wait.
    ASSERT_TRUE(link.close(std::move(session)));
    // Matches the "tls-close" entry that ends a healthy close.
    ASSERT_TRUE(receiver.wait_until(
        [](const Observations& o) {
            return !o.stream_log.empty() && o.stream_log.back().find("close") != std::string::npos;
        },
        10s));

    const auto seen = receiver.observations();
    ASSERT_EQ(seen.video.size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(seen.video[i].pts, i * 33'333);
        EXPECT_EQ(seen.video[i].key, pictures[i].key);
        EXPECT_EQ(seen.video[i].size, pictures[i].data.size());
    }
    {
        std::lock_guard lock(written_mutex);
        ASSERT_EQ(written.size(), pictures.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(written[i], i * 33'333);
        }
    }
    // Every picture made by flat_h264 must decode without error, and the last one must match the
    // 320x240 size and, within 3, the flat colour it was encoded with.
    EXPECT_EQ(seen.decoded_pictures, static_cast<int>(pictures.size()));
    EXPECT_TRUE(seen.decode_errors.empty());
    ASSERT_TRUE(seen.last_picture);
    EXPECT_EQ(seen.last_picture->width, 320);
    EXPECT_EQ(seen.last_picture->height, 240);
    const auto mean = seen.last_picture->mean_yuv(0, 0, 320, 240);
    EXPECT_NEAR(mean[0], 200, 3);
    EXPECT_NEAR(mean[1], 90, 3);
    EXPECT_NEAR(mean[2], 160, 3);

    // Every frame, then the "bye", then the TLS closing message.
    std::vector<std::string> tail;
    // Pings are left out because keep-alives can fall anywhere between frames.
    for (const auto& item : seen.stream_log) {
        if (item != "ping") {
            tail.push_back(item);
        }
    }
    ASSERT_GE(tail.size(), 2u);
    // The bye comes before tls-close because run_writer shuts TLS down only after write_frames
    // returned true, once the video queue is finished.
    EXPECT_EQ(tail[tail.size() - 2], "bye");
    EXPECT_EQ(tail.back(), "tls-close");
    EXPECT_EQ(seen.bye_reason, "done");
}

// The receiver sends 300 stats and 300 key-frame requests before the session's events are read.
// Only one request, the latest stats and Closed are expected to wait. "something-new" matches no
// branch in read_messages and leaves no event. The bye's reason becomes the Closed reason.
TEST_F(StreamingTest, ReceiverMessagesWaitAsTheLatestStatsAndOneKeyFrameRequest) {
    TestReceiver receiver(quiet());
    auto session = connect(receiver);
    for (int i = 0; i < 300; ++i) {
        receiver.send_stats(i, i, 29.5);
        receiver.request_keyframe();
    }
    receiver.send_control({{"t", "stats"}, {"decode_ms", 12.5}, {"dropped", -3}, {"fps", 30}});
    receiver.send_control({{"t", "something-new"}});
    receiver.send_bye("replaced");

    // Nothing is taken until the reader has ended: what waits then is all that an engine busy for
    // that long would find, however much the receiver sent.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // run_reader sets closed just before it pushes the Closed event, so once this loop ends, every
    // event the reader will make is in the queue or about to be.
    while (!session.closed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(session.closed());
    const auto events = events_until_closed(session);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (SessionEvent{SessionEvent::KeyframeRequest{}}));
    // This is what read_receiver_stats makes of the last, odd stats message, which replaced all
    // earlier ones.
    EXPECT_EQ(events[1], (SessionEvent{SessionEvent::Stats{-1, 0, 30.0}}));
    EXPECT_EQ(closed_reason(events), "replaced");
    // The reader's end also shuts the send side.
    EXPECT_EQ(session.send_video_packet(1, true, kSmallPacket), SendOutcome::Closed);
    link.close(std::move(session));
}

// One case per way read_messages ends. Each uses a fresh receiver and session, so one case's
// ending cannot leak into the next.
TEST_F(StreamingTest, EndsOfTheReaderGiveTheirReasons) {
    struct Case {
        std::function<void(TestReceiver&)> act;
        std::string reason;
        // Long enough that only the first case, with its 300 ms limit and a quiet receiver, can
        // hit kSilentReason.
        std::chrono::milliseconds silence_limit = 30s;
    };
    const std::vector<Case> cases = {
        {[](TestReceiver&) {}, "the receiver went silent", 300ms},
        {[](TestReceiver& r) { r.close_connection(); }, "connection closed"},
        {[](TestReceiver& r) { r.send_bad_frame(BadFrame::Oversize); },
         "protocol error: a message of 65537 bytes"},
        {[](TestReceiver& r) { r.send_bad_frame(BadFrame::NotJson); },
         "protocol error: a control message that is not JSON"},
        {[](TestReceiver& r) {
             // A bye without a reason member gives an empty reason.
             r.send_control({{"t", "bye"}});
         },
         ""},
    };
    for (const auto& c : cases) {
        auto settings = testing::fast_settings();
        settings.session.silence_limit = c.silence_limit;
        TestReceiver receiver(quiet());
        auto session = connect(receiver, settings);
        c.act(receiver);
        const auto events = events_until_closed(session);
        EXPECT_EQ(closed_reason(events), c.reason);
        EXPECT_TRUE(session.closed());
        link.close(std::move(session));
    }
}

// A reset connection makes the next keep-alive write fail, so write_frames returns false.
// run_writer then skips the bye-less TLS shutdown and never waits the 60 s close limit, which is
// why the close must finish well within its 20 s wait.
TEST_F(StreamingTest, CloseAfterTheWriterFailedSendsNoByeAndDoesNotWait) {
    TestReceiver receiver(quiet());
    auto settings = testing::fast_settings();
    settings.session.close_limit = 60s;
    auto session = connect(receiver, settings);
    receiver.reset_connection();
    // The next keep-alive fails to write and ends the writer.
    ASSERT_EQ(closed_reason(events_until_closed(session)),
              "network error: " + std::make_error_code(std::errc::connection_reset).message());
    // Two ping intervals give the writer time to try a keep-alive and fail before close is asked.
    std::this_thread::sleep_for(2 * settings.session.ping_interval);
    EXPECT_TRUE(link.close(std::move(session), 20s));
    EXPECT_FALSE(receiver.observations().bye_reason.has_value());
}

// The 60 s silence limit keeps the write-stall timer from firing, so the send side alone must
// report the stuck writer through drops. The close must still finish within 20 s although the
// receiver never reads.
TEST_F(StreamingTest, ReceiverThatStopsReadingCausesDropsAndCannotHoldTheClose) {
    Options options = quiet();
    options.stop_reading = true;
    TestReceiver receiver(options);
    auto settings = testing::fast_settings();
    settings.session.close_limit = 300ms;
    settings.session.silence_limit = 60s;
    auto session = connect(receiver, settings);

    const std::vector<std::uint8_t> big(1 << 20, 0x42);
    bool dropped = false;
    // Each 1 ms pause lets the writer move frames into the socket, so a drop happens only once the
    // socket stops taking bytes.
    for (int i = 0; i < 400 && !dropped; ++i) {
        const auto outcome = session.send_video_packet(i, i == 0, big);
        ASSERT_NE(outcome, SendOutcome::Closed);
        dropped = outcome == SendOutcome::Dropped;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(dropped);
    // The drop started the key-frame wait, so even a small non-key packet is refused.
    EXPECT_TRUE(session.waiting_for_keyframe());
    EXPECT_EQ(session.send_video_packet(1000, false, kSmallPacket), SendOutcome::Dropped);
    EXPECT_TRUE(link.close(std::move(session), 20s));
}

// The 50 ms stats keep read_messages from timing out. write_frame's 1000 ms stall timer closes the
// socket instead, and run_reader swaps its reason for kStoppedReadingReason because write_stalled
// is set.
TEST_F(StreamingTest, AReceiverThatStopsReadingButKeepsTalkingEndsTheSession) {
    // Its statistics keep the reader content; the writer sees no byte go for the silence limit.
    Options options = quiet();
    options.stop_reading = true;
    options.stats_interval = 50ms;
    TestReceiver receiver(options);
    auto settings = testing::fast_settings();
    settings.session.silence_limit = 1000ms;
    auto session = connect(receiver, settings);

    const std::vector<std::uint8_t> big(1 << 20, 0x42);
    for (int i = 0; i < 400 && !session.closed(); ++i) {
        if (session.send_video_packet(i, true, big) == SendOutcome::Dropped) {
            break;  // the queue is full: the writer is stuck behind the receiver
        }
        std::this_thread::sleep_for(1ms);
    }
    // The 30 s wait covers filling the socket plus the 1 s stall.
    const auto events = events_until_closed(session, 30s);
    EXPECT_EQ(closed_reason(events), "the receiver stopped reading");
    EXPECT_TRUE(session.closed());
    EXPECT_TRUE(link.close(std::move(session), 20s));
}

TEST_F(StreamingTest, QueuedAudioGoesBeforeQueuedVideo) {
    link.config.audio_config = "1190";
    link.config.sample_rate = 48000;
    link.config.channels = 2;
    Options options = quiet();
    options.stop_reading = true;
    TestReceiver receiver(options);
    auto session = connect(receiver);
    ASSERT_TRUE(session.audio_accepted());

    // Fill the video queue behind a writer that the receiver holds up. The kernel's buffers may
    // still take bytes for a while after the first refusal (a busy machine drains them late), so
    // the queue counts as full only when it still refuses a key frame a moment later: the writer
    // has then stopped taking frames, and all six queued ones are behind the sound.
    const std::vector<std::uint8_t> big(1 << 20, 0x42);
    bool full = false;
    std::uint64_t pts = 0;
    // Up to 50 rounds, each round sending until the first drop, then checking 200 ms later that a
    // key frame is still refused.
    for (int attempt = 0; attempt < 50 && !full; ++attempt) {
        while (pts < 400 && session.send_video_packet(pts, true, big) != SendOutcome::Dropped) {
            ++pts;
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
        full = session.send_video_packet(pts, true, big) == SendOutcome::Dropped;
        if (!full) {
            ++pts;
        }
    }
    ASSERT_TRUE(full);
    for (int i = 0; i < 3; ++i) {
        session.send_audio_packet(i, kSmallPacket);
    }
    // Once reading resumes, write_frames tries the audio queue before video on every turn, so the
    // three queued sounds go out ahead of the six waiting frames.
    receiver.set_reading(true);
    ASSERT_TRUE(receiver.wait_until(
        [](const Observations& o) { return o.audio.size() == 3 && o.video.size() >= 6; }, 20s));
    link.close(std::move(session));
    ASSERT_TRUE(
        receiver.wait_until([](const Observations& o) { return o.bye_reason.has_value(); }, 20s));

    // The six video frames that waited in the queue all come after the audio.
    const auto log = receiver.observations().stream_log;
    std::vector<std::size_t> video_at;
    std::size_t last_audio = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i] == "video") {
            video_at.push_back(i);
        } else if (log[i] == "audio") {
            last_audio = i;
        }
    }
    ASSERT_GE(video_at.size(), 6u);
    // The last six video entries are the frames that waited in the queue, since no video was sent
    // after the queue was full.
    EXPECT_LT(last_audio, video_at[video_at.size() - 6]);
}

// When the receiver does not accept audio, send_audio_packet queues nothing. When it does, the
// writer takes audio before video, so once the video has arrived, all five sounds sent earlier
// have arrived too.
TEST_F(StreamingTest, SoundReachesTheReceiverOnlyWhenItAskedForIt) {
    link.config.audio_config = "1190";
    link.config.sample_rate = 48000;
    link.config.channels = 2;
    for (const bool wanted : {true, false}) {
        Options options = quiet();
        options.accept_audio = wanted;
        TestReceiver receiver(options);
        auto session = connect(receiver);
        for (int i = 0; i < 5; ++i) {
            session.send_audio_packet(1000 + i, kSmallPacket);
        }
        session.send_video_packet(1, true, kSmallPacket);
        ASSERT_TRUE(
            receiver.wait_until([](const Observations& o) { return !o.video.empty(); }, 10s));
        const auto seen = receiver.observations();
        if (wanted) {
            ASSERT_EQ(seen.audio.size(), 5u);
            EXPECT_EQ(seen.audio[4].pts, 1004u);
            EXPECT_EQ(seen.audio[4].size, kSmallPacket.size());
        } else {
            EXPECT_TRUE(seen.audio.empty());
        }
        link.close(std::move(session));
    }
}

// Leaving the scope destroys the session without link.close. The queued frame still arrives, and
// the connection ends without a bye.
TEST_F(StreamingTest, DroppedSessionEndsItsConnectionWithoutBye) {
    TestReceiver receiver(quiet());
    {
        auto session = connect(receiver);
        session.send_video_packet(1, true, kSmallPacket);
    }
    EXPECT_TRUE(receiver.wait_until(
        [](const Observations& o) {
            return !o.stream_log.empty() && o.stream_log.back().find("close") != std::string::npos;
        },
        10s));
    EXPECT_FALSE(receiver.observations().bye_reason.has_value());
    EXPECT_EQ(receiver.observations().video.size(), 1u);
}

}  // namespace
}  // namespace tovimar
