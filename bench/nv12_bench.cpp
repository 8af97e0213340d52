// How fast captured pictures become NV12, next to the libraries a desktop sender would otherwise
// use: libyuv (ARGBToNV12; ARGBScale with the box filter, then ARGBToNV12, for scaled pictures)
// and libswscale (BGRA to NV12 with the area filter). Ours runs on one thread and on a pool with
// the default number of workers.
//
// Run: nv12_bench --benchmark_min_time=0.2   (about half a minute)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/encode/nv12.hpp"
#include "core/encode/row_pool.hpp"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale_argb.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// The output size of every case: a 1080p cast.
constexpr uint32_t kOutWidth = 1920;
constexpr uint32_t kOutHeight = 1080;

// Captured pictures have just been written by the capture, so each call converts a picture that is
// in no cache: the cases cycle through enough source pictures to exceed the last-level cache.
constexpr size_t kSourcePictures = 6;

struct Pictures {
    uint32_t sw, sh;
    std::vector<std::vector<uint8_t>> sources;
    size_t next = 0;
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t{kOutWidth} * kOutHeight * 3 / 2);
    std::vector<uint8_t> scaled_argb = std::vector<uint8_t>(size_t{kOutWidth} * kOutHeight * 4);

    Pictures(uint32_t width, uint32_t height) : sw(width), sh(height) {
        // Content does not change the work of any of the converters; noise keeps it honest.
        std::mt19937 random(width);
        sources.resize(kSourcePictures);
        for (auto& source : sources) {
            source.resize(size_t{width} * height * 4);
            for (auto& byte : source) {
                byte = static_cast<uint8_t>(random());
            }
        }
    }
    // The next source picture, round robin.
    const std::vector<uint8_t>& source() {
        next = (next + 1) % sources.size();
        return sources[next];
    }
    size_t stride() const { return size_t{sw} * 4; }
    uint8_t* y() { return out.data(); }
    uint8_t* uv() { return out.data() + size_t{kOutWidth} * kOutHeight; }
};

void set_counters(benchmark::State& state, const Pictures& pictures) {
    state.counters["source_Mpix/s"] =
        benchmark::Counter(double(pictures.sw) * pictures.sh * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

void tovimar_nv12(benchmark::State& state, unsigned workers) {
    Pictures pictures(uint32_t(state.range(0)), uint32_t(state.range(1)));
    tovimar::RowPool pool(workers == 0 ? tovimar::RowPool::default_workers() : workers);
    state.SetLabel(std::to_string(pool.workers()) + " threads");
    for (auto _ : state) {
        auto result =
            tovimar::scale_to_nv12(pictures.source(), pictures.stride(), pictures.sw, pictures.sh,
                                   kOutWidth, kOutHeight, pictures.out, pool);
        if (!result) {
            state.SkipWithError(std::string(tovimar::nv12_error_text(result.error())).c_str());
            break;
        }
        benchmark::DoNotOptimize(pictures.out.data());
    }
    set_counters(state, pictures);
}

void BM_Tovimar_SingleThread(benchmark::State& state) {
    tovimar_nv12(state, 1);
}
void BM_Tovimar_Pool(benchmark::State& state) {
    tovimar_nv12(state, 0);
}

void BM_Libyuv(benchmark::State& state) {
    Pictures pictures(uint32_t(state.range(0)), uint32_t(state.range(1)));
    const bool scaled = pictures.sw != kOutWidth || pictures.sh != kOutHeight;
    for (auto _ : state) {
        const uint8_t* argb = pictures.source().data();
        int argb_stride = int(pictures.stride());
        if (scaled) {
            libyuv::ARGBScale(argb, argb_stride, int(pictures.sw), int(pictures.sh),
                              pictures.scaled_argb.data(), int(kOutWidth * 4), int(kOutWidth),
                              int(kOutHeight), libyuv::kFilterBox);
            argb = pictures.scaled_argb.data();
            argb_stride = int(kOutWidth * 4);
        }
        libyuv::ARGBToNV12(argb, argb_stride, pictures.y(), int(kOutWidth), pictures.uv(),
                           int(kOutWidth), int(kOutWidth), int(kOutHeight));
        benchmark::DoNotOptimize(pictures.out.data());
    }
    set_counters(state, pictures);
}

void BM_Swscale(benchmark::State& state) {
    Pictures pictures(uint32_t(state.range(0)), uint32_t(state.range(1)));
    std::unique_ptr<SwsContext, decltype(&sws_freeContext)> context(
        sws_getContext(int(pictures.sw), int(pictures.sh), AV_PIX_FMT_BGRA, int(kOutWidth),
                       int(kOutHeight), AV_PIX_FMT_NV12, SWS_AREA, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!context) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    const int source_strides[1] = {int(pictures.stride())};
    uint8_t* out_planes[2] = {pictures.y(), pictures.uv()};
    const int out_strides[2] = {int(kOutWidth), int(kOutWidth)};
    for (auto _ : state) {
        const uint8_t* source_planes[1] = {pictures.source().data()};
        sws_scale(context.get(), source_planes, source_strides, 0, int(pictures.sh), out_planes,
                  out_strides);
        benchmark::DoNotOptimize(pictures.out.data());
    }
    set_counters(state, pictures);
}

// Source sizes: 1080p (plain conversion), 1440p and 2160p (scaled down to 1080p).
void source_sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"sw", "sh"})
        ->Args({1920, 1080})
        ->Args({2560, 1440})
        ->Args({3840, 2160})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

BENCHMARK(BM_Tovimar_SingleThread)->Apply(source_sizes);
BENCHMARK(BM_Tovimar_Pool)->Apply(source_sizes);
BENCHMARK(BM_Libyuv)->Apply(source_sizes);
BENCHMARK(BM_Swscale)->Apply(source_sizes);

}  // namespace

BENCHMARK_MAIN();
