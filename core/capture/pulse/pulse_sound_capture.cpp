/*
 * Runs one capture call from connection to stop: it connects to the sound server within the set-up
 * limit, tries per-stream recording, and switches to the default output's monitor when that does
 * not report `Done`. It then drains the mix once per poll period and hands each non-empty run to
 * the sink until the stop check holds. A stop seen during any set-up step returns success with
 * nothing delivered. Connection, fallback and drain failures are returned as errors.
 */
#include "core/capture/pulse/pulse_sound_capture.hpp"

#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/capture/pulse/pulse_connection.hpp"
#include "core/capture/pulse/pulse_recording.hpp"

namespace tovimar::pulse {

PulseSoundCapture::PulseSoundCapture(PulseSoundOptions options) : options_(std::move(options)) {}

Result<void, CaptureError> PulseSoundCapture::capture_audio(SoundTarget target,
                                                            const SoundStopCheck& should_stop,
                                                            const SoundSampleSink& on_samples) {
    const SoundCaptureTimings& timings = options_.timings;
    // Connecting and finding the streams share one set-up limit; the fallback gets its own.
    const auto deadline = std::chrono::steady_clock::now() + timings.setup_limit;
    PulseConnection connection;
    auto connected = connection.connect(options_.server, deadline, timings, should_stop);
    if (!connected) {
        return unexpected(std::move(connected).error());
    }
    if (*connected == WaitOutcome::Stopped) {
        return {};
    }

    const auto own_pid = static_cast<std::uint32_t>(getpid());
    // Held in an optional so the fallback can replace it in place: `emplace` destroys the
    // per-stream recording before building the new one, and `PulseRecording` cannot be copied or
    // assigned.
    std::optional<PulseRecording> recording;
    recording.emplace(connection, target, own_pid, options_.fragment, options_.mixer);
    // Starting at `Failed` makes `per_stream = false` go straight to the default output.
    WaitOutcome per_stream = WaitOutcome::Failed;
    if (options_.per_stream) {
        per_stream = recording->start_per_stream(deadline, timings, should_stop);
        if (per_stream == WaitOutcome::Stopped) {
            return {};
        }
    }
    if (per_stream != WaitOutcome::Done) {
        // Per-stream recording is not available here: record everything the default output
        // plays instead (Tovimar's own sound included), without reporting it.
        recording.emplace(connection, std::nullopt, own_pid, options_.fragment, options_.mixer);
        auto started = recording->start_default_output(timings, should_stop);
        if (!started) {
            return unexpected(std::move(started).error());
        }
        if (*started == WaitOutcome::Stopped) {
            return {};
        }
    }

    // Reused across polls; `drain` replaces its contents each time.
    std::vector<float> samples;
    while (!should_stop()) {
        // The stop check runs once per poll period, so a stop is noticed up to one poll period
        // late.
        std::this_thread::sleep_for(timings.poll_period);
        auto drained = recording->drain(samples);
        if (!drained) {
            // A lost server or an ended default-output stream ends the capture with that error
            // instead of waiting for the stop.
            return drained;
        }
        if (!samples.empty()) {
            on_samples(samples);
        }
    }
    return {};
}

}  // namespace tovimar::pulse
