/*
 * Implements the scripted sound capture. The static builders turn sample runs into Steps, and
 * add_call queues one step list per future call. capture_audio pops the front list and records the
 * target under the mutex, wakes any waiter, then plays the steps outside the lock, so a Repeat or
 * idle wait never holds it. targets, calls and wait_for_calls read the same recorded list under
 * the same mutex, so a test thread can watch a capture running on another thread.
 */
#include "core/capture/testing/fake_sound_capture.hpp"

#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

namespace tovimar {

FakeSoundCapture::Step FakeSoundCapture::deliver(std::vector<float> samples) {
    return {Step::Kind::Deliver, std::move(samples), {}};
}

FakeSoundCapture::Step FakeSoundCapture::silence(std::size_t frames) {
    // frames × kSoundChannels zeros; silence(0) gives an empty run, which capture_audio skips
    // instead of handing to the sink.
    return deliver(std::vector<float>(frames * kSoundChannels, 0.0f));
}

FakeSoundCapture::Step FakeSoundCapture::tone(double hertz, std::size_t frames, float amplitude) {
    std::vector<float> samples(frames * kSoundChannels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Frame 0 is sin(0) = 0, and every tone step restarts at phase 0, so two tone steps in a
        // row do not join into one continuous wave.
        const double phase = 2.0 * std::numbers::pi * hertz * static_cast<double>(frame) /
                             static_cast<double>(kSoundFramesPerSecond);
        const float value = amplitude * static_cast<float>(std::sin(phase));
        // Only the first two slots of each frame are written, both with the same value, so left
        // equals right.
        samples[frame * kSoundChannels] = value;
        samples[frame * kSoundChannels + 1] = value;
    }
    return deliver(std::move(samples));
}

FakeSoundCapture::Step FakeSoundCapture::repeat(std::vector<float> samples) {
    return {Step::Kind::Repeat, std::move(samples), {}};
}

FakeSoundCapture::Step FakeSoundCapture::end() {
    return {Step::Kind::End, {}, {}};
}

FakeSoundCapture::Step FakeSoundCapture::fail(std::string error_text) {
    return {Step::Kind::Fail, {}, std::move(error_text)};
}

FakeSoundCapture::FakeSoundCapture(SoundCaptureTimings timings) : timings_(timings) {}

void FakeSoundCapture::add_call(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(steps));
}

Result<void, CaptureError> FakeSoundCapture::capture_audio(SoundTarget target,
                                                           const SoundStopCheck& should_stop,
                                                           const SoundSampleSink& on_samples) {
    std::vector<Step> script;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any script is taken, so calls() counts unscripted calls too.
        targets_.push_back(target);
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
    }
    // Notified after the lock is released, so a woken wait_for_calls can take the mutex at once
    // and see the new target.
    call_started_.notify_all();

    for (const Step& step : script) {
        // Asked before each step, so a stop that is true from the start returns success before the
        // first delivery.
        if (should_stop()) {
            return {};
        }
        switch (step.kind) {
            case Step::Kind::Deliver:
                if (!step.samples.empty()) {
                    on_samples(step.samples);
                }
                break;
            case Step::Kind::Repeat:
                // A Repeat step ends the call, so any steps queued after it are never played.
                while (!should_stop()) {
                    // The sleep comes first, so the first run arrives one poll period after the
                    // step begins.
                    std::this_thread::sleep_for(timings_.poll_period);
                    if (!step.samples.empty()) {
                        on_samples(step.samples);
                    }
                }
                return {};
            case Step::Kind::End:
                return {};
            case Step::Kind::Fail:
                return unexpected(CaptureError::failed(step.error_text));
        }
    }
    // Reached when the script ran out or none was queued: the call idles until stopped, delivering
    // nothing.
    while (!should_stop()) {
        std::this_thread::sleep_for(timings_.poll_period);
    }
    return {};
}

std::vector<SoundTarget> FakeSoundCapture::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::size_t FakeSoundCapture::calls() const {
    std::lock_guard lock(mutex_);
    return targets_.size();
}

bool FakeSoundCapture::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so calls that started earlier return true at once
    // without a notification.
    return call_started_.wait_for(lock, limit, [&] { return targets_.size() >= count; });
}

}  // namespace tovimar
