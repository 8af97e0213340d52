// A scripted stand-in for the platform's sound capture, for tests of the cast engine's sound
// thread.
//
// Each call of `capture_audio` plays the next queued script: a list of steps that deliver sample
// runs, end the call by itself, fail it, or keep delivering one run every poll period. Between two
// steps the stop check is asked, as the real capture does after each drain; a stop check that is
// true from the start ends the call with success before anything is delivered. A call with no
// script left (or whose script runs out) waits for the stop check, delivering nothing, like a
// capture of a silent process. The fake records the target of every call, so a test can see which
// process the engine asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/capture/sound_capture.hpp"

namespace tovimar {

class FakeSoundCapture : public SoundCapture {
  public:
    struct Step {
        enum class Kind {
            Deliver,  // hand `samples` to the sink once
            Repeat,  // hand `samples` to the sink once per poll period until the stop check is true
            End,     // return success at once, as a capture that ended by itself
            Fail,    // return `Failed` with `error_text`
        };
        Kind kind = Kind::End;
        std::vector<float> samples;
        std::string error_text;
    };

    // Step builders. Sample runs are interleaved stereo; `frames` counts stereo frames.
    static Step deliver(std::vector<float> samples);
    static Step silence(std::size_t frames);
    static Step tone(double hertz, std::size_t frames, float amplitude = 0.5f);
    static Step repeat(std::vector<float> samples);
    static Step end();
    static Step fail(std::string error_text);

    // The poll period paces `Repeat` steps and the wait for the stop check.
    explicit FakeSoundCapture(SoundCaptureTimings timings = {
                                  .poll_period = std::chrono::milliseconds(1)});

    // Queues the script of one future call; calls take the scripts in the order they were added.
    void add_call(std::vector<Step> steps);

    Result<void, CaptureError> capture_audio(SoundTarget target, const SoundStopCheck& should_stop,
                                             const SoundSampleSink& on_samples) override;

    // The target of every call so far, in call order.
    std::vector<SoundTarget> targets() const;
    std::size_t calls() const;
    // Waits until at least `count` calls have started; false when `limit` passed first.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    SoundCaptureTimings timings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable call_started_;
    std::deque<std::vector<Step>> scripts_;
    std::vector<SoundTarget> targets_;
};

}  // namespace tovimar
