// How long the in-process x264 encoder takes per 1080p picture with the cast's settings
// (ultrafast, zerolatency, sliced threads, CBR, no B-frames). With zerolatency every call
// returns the picture's own packet, so the time per call is the encoder's share of the
// picture-to-packet latency. Two kinds of content: a desktop (mostly still, small changes)
// and a picture that moves everywhere.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/encode/inproc_encoder.hpp"
#include "core/encode/testing/test_pictures.hpp"

namespace tovimar {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrate = 8'000'000;  // the default setting of 8 Mbit/s
constexpr std::uint32_t kDistinctPictures = 30;
constexpr std::int64_t kFrameMicros = 1'000'000 / kFps;

using PictureMaker =
    std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t, std::uint32_t)>;

void encode_latency(benchmark::State& state, const PictureMaker& make) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::uint32_t i = 0; i < kDistinctPictures; ++i) {
        pictures.push_back(make(kWidth, kHeight, i));
    }
    auto encoder = InprocEncoder::open(
        EncoderConfig{kWidth, kHeight, kFps, kBitrate, 2 * kFps, false}, Backend::X264);
    if (!encoder) {
        state.SkipWithError(encoder.error().text.c_str());
        return;
    }
    std::int64_t index = 0;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        auto packet =
            encoder->encode(pictures[index % kDistinctPictures], index * kFrameMicros, false);
        if (!packet) {
            state.SkipWithError(packet.error().text.c_str());
            return;
        }
        if (*packet) {
            bytes += (*packet)->data.size();
            ++packets;
        }
        ++index;
    }
    state.counters["bytes_per_packet"] = packets > 0 ? static_cast<double>(bytes) / packets : 0;
    state.counters["packets_per_picture"] =
        index > 0 ? static_cast<double>(packets) / static_cast<double>(index) : 0;
    state.SetItemsProcessed(index);
}

void BM_X264Desktop1080p(benchmark::State& state) {
    encode_latency(state, test_pictures::desktop_nv12);
}
void BM_X264Moving1080p(benchmark::State& state) {
    encode_latency(state, test_pictures::moving_nv12);
}

BENCHMARK(BM_X264Desktop1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X264Moving1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovimar

BENCHMARK_MAIN();
