// A cast over a real, shaped link between two network namespaces that the test builds: an 8 Mbit/s
// cast over a 4 Mbit/s link steps its bitrate down and keeps going without a reconnection; a cut of
// the link for 3 s is then survived by a reconnection. Labelled netns: it runs in its own stage.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/sender/testing/network_fault_fixture.hpp"
#include "core/sender/testing/private_network.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::NetworkFaultTest;
using testing::NoisyScreen;
using testing::PrivateNetwork;

class NetworkConditions : public NetworkFaultTest {};

std::vector<std::uint32_t> announced_bitrates(const std::vector<CastEvent>& events) {
    std::vector<std::uint32_t> bitrates;
    for (const CastEvent& event : events) {
        if (const auto* bitrate = std::get_if<cast_event::Bitrate>(&event)) {
            bitrates.push_back(bitrate->bps);
        }
    }
    return bitrates;
}

TEST_F(NetworkConditions, AnEightMegabitCastStepsDownOnAFourMegabitLinkAndSurvivesACut) {
    PrivateNetwork network;
    if (!network.ready()) {
        GTEST_SKIP() << "no private network: " << network.why_not();
    }
    std::string shaping = "netem: 4 Mbit/s, 40 ms delay, 1 % loss";
    if (!network.shape_sender("netem rate 4mbit delay 40ms loss 1%")) {
        // Kernels without sch_netem still carry the rate limit, the part that makes the cast step
        // down; delay and loss are then not part of the case.
        if (!network.shape_sender("tbf rate 4mbit burst 32kbit latency 400ms")) {
            GTEST_SKIP() << "the kernel has neither sch_netem nor sch_tbf to shape the link";
        }
        shaping = "tbf: 4 Mbit/s (this kernel has no sch_netem: no delay, no loss)";
    }
    std::printf("shaping the sender's link with %s\n", shaping.c_str());
    RecordProperty("shaping", shaping);

    ASSERT_TRUE(network.in_receiver([&] {
        test_receiver::Options options;
        options.listen_address = asio::ip::make_address(PrivateNetwork::receiver_address());
        receiver = std::make_unique<test_receiver::TestReceiver>(options);
    }));

    CastConfig c = config();
    c.bitrate = 8'000'000;
    // The product's watch and waits. The silence limit is shortened to 2 s so that a 3 s cut is
    // a lost link (TCP alone would carry the session over it).
    const CastTimings product;
    c.timings.network_watch_poll = product.network_watch_poll;
    c.timings.reconnect_step = product.reconnect_step;
    c.timings.reconnect_waits = product.reconnect_waits;
    c.timings.link.session.silence_limit = 2s;
    auto noise = std::make_shared<NoisyScreen>(640, 360, 33ms);
    std::optional<CastHandle> cast;
    ASSERT_TRUE(network.in_sender([&] { cast = start(c, noise); }));
    ASSERT_TRUE(cast);

    ASSERT_TRUE(events.wait_for<cast_event::Casting>(30s));
    ASSERT_TRUE(events.wait_until(
        [](const auto& all) {
            auto bitrates = announced_bitrates(all);
            return bitrates.size() >= 2 && bitrates.back() < 8'000'000u;
        },
        60s))
        << "the bitrate never stepped down";
    // It keeps going on the narrow link: nothing reconnects for 5 s, and pictures keep arriving
    // (however many a slow machine encodes in that time: the bound turns a stall into a failure).
    const std::size_t before = receiver->observations().video.size();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(wait_video_frames(before + 30, 30s));
    EXPECT_EQ(events.count<cast_event::Reconnecting>(), 0);

    ASSERT_TRUE(network.set_link(false));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(network.set_link(true));
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>(45s));
    const std::size_t after_cut = receiver->observations().video.size();
    EXPECT_TRUE(wait_video_frames(after_cut + 10, 20s));

    auto [result, took] = stop_and_join(std::move(*cast));
    EXPECT_LT(took, 10s);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_GE(result->reconnects, 1u);
    EXPECT_GE(result->bitrate_changes, 1u);
    EXPECT_LT(result->final_bitrate, 8'000'000u);
    EXPECT_GT(result->video_packets_dropped, 0u);
    receiver.reset();  // its sockets live in the namespace that goes next
}

}  // namespace
}  // namespace tovimar
