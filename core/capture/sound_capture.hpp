// Sound capture: what the computer plays, as 48 kHz stereo float samples, for the cast's sound.
//
// A cast with sound records either the sound of the cast window's process and its descendants, or,
// for a cast screen, everything the computer plays except Tovimar's own sound. `capture_audio` runs
// on the caller's thread (the engine's sound thread) until the stop check says so or the capture
// fails, and hands the samples to the sink as they come, draining the platform once per poll
// period. When the per-process capture cannot be set up it quietly records the default output
// instead (then Tovimar's own sound is included).
//
// What a caller can rely on:
//   - samples are 32-bit float, two channels, 48,000 frames per second, interleaved (L, R, L, R,
//   ...);
//     every run holds whole frames (an even number of values) and is valid only during the call;
//   - stretches that the platform reports as silent arrive as zeros of the same length, so the
//   sample
//     clock keeps running; when nothing plays at all, the sink is simply not called (no error);
//   - the stop check is asked at least once per poll period plus the time of one drain; it is asked
//     during set-up too, and set-up never takes longer than its limit;
//   - success means the stop check ended the capture; every failure is `CaptureError` `Failed` with
//     the platform's own error text. The sink is never called with a platform lock held.
//
// The platform backend is chosen in one place (`make_platform_sound_capture`); tests of the engine
// use the scripted `FakeSoundCapture` (core/capture/testing/fake_sound_capture.hpp) behind the same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"

namespace tovimar {

// The receiver's and the AAC encoder's sampling rate; the platform converts to it.
inline constexpr std::uint32_t kSoundFramesPerSecond = 48000;
// Stereo: every frame is a left and a right sample.
inline constexpr std::uint32_t kSoundChannels = 2;

// Whose sound to record: a process id (that process and its descendants), or nothing (everything
// except Tovimar's own sound). The engine passes the process `find_window_process` found for a
// window source, and nothing for a monitor.
using SoundTarget = std::optional<std::uint32_t>;

// Returns true when the capture must end; asked on the capturing thread.
using SoundStopCheck = std::function<bool()>;

// Receives one run of interleaved samples, valid only during the call.
using SoundSampleSink = std::function<void(std::span<const float> samples)>;

struct SoundCaptureTimings {
    // Sleep between two drains of the platform's buffers: short enough that the stop check is seen
    // at once, long enough that the thread costs next to nothing.
    std::chrono::milliseconds poll_period{5};
    // Longest wait for the sound system to answer while setting up (connect, find the streams).
    std::chrono::milliseconds setup_limit{5000};
};

// One way of recording the computer's sound. `capture_audio` may be called again after it returned,
// on any one thread at a time.
class SoundCapture {
  public:
    virtual ~SoundCapture() = default;

    virtual Result<void, CaptureError> capture_audio(SoundTarget target,
                                                     const SoundStopCheck& should_stop,
                                                     const SoundSampleSink& on_samples) = 0;
};

// The platform's sound capture (PulseAudio, which also serves PipeWire desktops).
std::unique_ptr<SoundCapture> make_platform_sound_capture(const SoundCaptureTimings& timings = {});

// One capture with the platform's backend and the product's timings.
Result<void, CaptureError> capture_audio(SoundTarget target, const SoundStopCheck& should_stop,
                                         const SoundSampleSink& on_samples);

}  // namespace tovimar
