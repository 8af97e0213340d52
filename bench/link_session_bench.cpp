// The link session: what queuing one video packet costs the encoder's thread, how long a whole
// connection (TCP, TLS, handshake) takes on loopback, and how many bytes a session carries per
// second to the receiver double.
#include <benchmark/benchmark.h>

#include <asio/strand.hpp>

#include "core/link/session_core.hpp"
#include "core/link/testing/link_runtime.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// send_video_packet alone (frame built, queued), the queue emptied as a writer would.
void BM_SendVideoPacket(benchmark::State& state) {
    asio::io_context io;
    auto core = std::make_shared<detail::SessionCore>(asio::make_strand(io.get_executor()), nullptr,
                                                      nullptr, SessionSettings{});
    Session session(core);
    const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint64_t pts = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.send_video_packet(pts++, true, packet));
        core->video.try_pop();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendVideoPacket)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

// One connect_session to an open receiver on loopback, up to the accepted offer.
void BM_ConnectOnLoopback(benchmark::State& state) {
    testing::LinkRuntime link;
    test_receiver::Options options;
    options.stats_interval = 0ms;
    test_receiver::TestReceiver receiver(options);
    for (auto _ : state) {
        auto session = link.connect(receiver.endpoint(), {}, std::nullopt);
        if (!session) {
            state.SkipWithError(link_error_message(session.error()).c_str());
            break;
        }
        state.PauseTiming();
        link.close(std::move(*session));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectOnLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Video bytes per second through TLS on loopback into the receiver double (which also tries to
// decode them), packets of the given size, as fast as the queue takes them.
void BM_StreamOnLoopback(benchmark::State& state) {
    testing::LinkRuntime link;
    test_receiver::Options options;
    options.stats_interval = 0ms;
    test_receiver::TestReceiver receiver(options);
    auto session = link.connect(receiver.endpoint(), {}, std::nullopt);
    if (!session) {
        state.SkipWithError(link_error_message(session.error()).c_str());
        return;
    }
    const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0);
    std::size_t sent = 0;
    std::uint64_t pts = 0;
    for (auto _ : state) {
        while (session->send_video_packet(pts++, true, packet) != SendOutcome::Sent) {
            std::this_thread::yield();
        }
        ++sent;
    }
    receiver.wait_until(
        [&](const test_receiver::Observations& o) { return o.video.size() >= sent; }, 60s);
    state.SetBytesProcessed(static_cast<std::int64_t>(sent) * state.range(0));
    link.close(std::move(*session));
}
BENCHMARK(BM_StreamOnLoopback)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();

}  // namespace
}  // namespace tovimar

BENCHMARK_MAIN();
