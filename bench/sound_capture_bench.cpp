// What the cast's sound costs: the mixing of several streams on its own, and a real capture of
// two playing streams on PulseAudio measured as the process's CPU share (capturing thread and
// libpulse's mainloop thread together) per second of sound.
//
// Run: sound_capture_bench   (needs PULSE_SERVER for the capture case; about 20 s)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/capture/pulse/pulse_sound_capture.hpp"
#include "core/capture/pulse/stream_mixer.hpp"
#include "core/capture/pulse/testing/sound_test_peers.hpp"

namespace {

using namespace std::chrono_literals;

// One poll period's worth of sound (5 ms at 48 kHz).
constexpr std::size_t kFramesPerPoll = 240;

void BM_MixStreams(benchmark::State& state) {
    const auto streams = static_cast<std::uint32_t>(state.range(0));
    tovimar::pulse::StreamMixer mixer;
    std::vector<float> piece(kFramesPerPoll * 2, 0.25f);
    std::vector<std::byte> bytes(piece.size() * sizeof(float));
    std::memcpy(bytes.data(), piece.data(), bytes.size());
    for (std::uint32_t id = 0; id < streams; ++id) {
        mixer.add_stream(id);
    }
    std::vector<float> out;
    for (auto _ : state) {
        for (std::uint32_t id = 0; id < streams; ++id) {
            mixer.push_bytes(id, bytes);
        }
        benchmark::DoNotOptimize(mixer.mix_into(out));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerPoll));
}
BENCHMARK(BM_MixStreams)->Arg(1)->Arg(2)->Arg(8);

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Captures the sound of one playing process, while a second one plays next to it, for five seconds
// per iteration. The capturing thread's share is mostly its 5 ms poll rhythm: compare it with a
// bare 5 ms sleep loop on the same machine.
void BM_CaptureTwoStreams(benchmark::State& state) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    const tovimar::pulse::testing::TonePlayer wanted(tovimar::pulse::testing::tone(440));
    const tovimar::pulse::testing::TonePlayer other(tovimar::pulse::testing::tone(1000));
    tovimar::pulse::PulseSoundCapture capture;
    double cpu = 0;
    double capturing_thread_cpu = 0;
    double wall = 0;
    std::size_t frames = 0;
    // Warm up: the players start and the sink settles.
    const auto warm = std::chrono::steady_clock::now() + 2s;
    (void)capture.capture_audio(
        wanted.pid(), [&] { return std::chrono::steady_clock::now() > warm; },
        [](std::span<const float>) {});
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        const double thread_before = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + 5s;
        (void)capture.capture_audio(
            wanted.pid(), [&] { return std::chrono::steady_clock::now() > end; },
            [&](std::span<const float> samples) { frames += samples.size() / 2; });
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_before;
        capturing_thread_cpu += thread_cpu_seconds() - thread_before;
    }
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["capturing_thread_cpu_percent"] = 100.0 * capturing_thread_cpu / wall;
    state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
}
BENCHMARK(BM_CaptureTwoStreams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
