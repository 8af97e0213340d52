// What framing costs the cast: building video frames and control messages on the sending threads,
// and reading the receiver's stream (mostly control messages, sometimes media to drop) on the
// reader task. Also how fast a 64 KiB nesting bomb is refused.
//
// Run: link_frames_bench --benchmark_min_time=0.2   (a few seconds)
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/link/control_message.hpp"
#include "core/link/frames.hpp"
#include "core/link/testing/memory_read_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void BM_BuildVideoFrame(benchmark::State& state) {
    const Bytes unit(static_cast<std::size_t>(state.range(0)), 0x65);
    std::uint64_t pts = 0;
    for (auto _ : state) {
        tovimar::FrameBytes frame = tovimar::build_video_frame(pts += 16'667, true, unit);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A P-frame of a still desktop, a typical 1080p P-frame, a 1080p key frame, a 4K key frame.
BENCHMARK(BM_BuildVideoFrame)->Arg(2 << 10)->Arg(40 << 10)->Arg(400 << 10)->Arg(2 << 20);

void BM_WriteOffer(benchmark::State& state) {
    const nlohmann::json offer = {
        {"audio",
         {{"channels", 2u}, {"codec", "aac"}, {"config", "1190"}, {"sample_rate", 48000u}}},
        {"bitrate", 8'000'000u},
        {"codec", "h264"},
        {"fps", 60u},
        {"height", 1080u},
        {"source", "screen"},
        {"t", "offer"},
        {"width", 1920u}};
    for (auto _ : state) {
        tovimar::FrameBytes frame = tovimar::write_control_frame(offer);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_WriteOffer);

// Reads a whole receiver stream with read_frame; the stream holds `range(0)` stats messages, each
// after a 40 KiB media frame when range(1) is 1.
void BM_ReadReceiverStream(benchmark::State& state) {
    Bytes stream;
    const Bytes media(40 << 10, 0x11);
    const tovimar::FrameBytes stats = tovimar::write_control_frame(
        {{"decode_ms", 4}, {"dropped", 0}, {"fps", 59.9}, {"t", "stats"}});
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        if (state.range(1) != 0) {
            const tovimar::FrameBytes video = tovimar::build_video_frame(i, false, media);
            stream.insert(stream.end(), video.begin(), video.end());
        }
        stream.insert(stream.end(), stats.begin(), stats.end());
    }
    for (auto _ : state) {
        asio::io_context io;
        tovimar::testing::MemoryReadStream reader(io.get_executor(), stream);
        std::int64_t messages = 0;
        auto read_all = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto outcome = co_await tovimar::read_frame(reader);
                if (!outcome || !outcome->has_value()) {
                    co_return;
                }
                benchmark::DoNotOptimize(tovimar::read_receiver_stats(outcome->value()));
                ++messages;
            }
        };
        asio::co_spawn(io, read_all(), asio::detached);
        io.run();
        if (messages != state.range(0)) {
            state.SkipWithError("a message went missing");
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadReceiverStream)->Args({1000, 0})->Args({100, 1});

void BM_RefuseNestingBomb(benchmark::State& state) {
    std::string bomb(tovimar::kMaxControlPayload / 2, '[');
    bomb += std::string(tovimar::kMaxControlPayload / 2, ']');
    const Bytes payload(bomb.begin(), bomb.end());
    for (auto _ : state) {
        auto refused = tovimar::parse_control_payload(payload);
        benchmark::DoNotOptimize(refused.has_value());
    }
}
BENCHMARK(BM_RefuseNestingBomb);

}  // namespace

BENCHMARK_MAIN();
