// Sound capture on PulseAudio (and on PipeWire desktops through pipewire-pulse).
//
// For a window, the streams of the window's process and its descendants; for a screen, every stream
// except those of Tovimar and its descendants; each stream recorded on its own and mixed into 48
// kHz stereo float (see pulse_recording.hpp). When that cannot be set up, the default output's
// monitor is recorded instead, without an error. The capturing thread drains the mix once per poll
// period and hands it to the sink with no lock held.
#pragma once

#include <chrono>
#include <string>

#include "core/capture/pulse/stream_mixer.hpp"
#include "core/capture/sound_capture.hpp"

namespace tovimar::pulse {

struct PulseSoundOptions {
    SoundCaptureTimings timings{};
    // The server to use; empty means the user's own (PULSE_SERVER, or the session's server).
    std::string server{};
    // False records the default output at once, as the fallback does.
    bool per_stream = true;
    // 10 ms pieces from the server: two polls' worth, so a drain rarely finds a half-filled one.
    std::chrono::milliseconds fragment{10};
    StreamMixerLimits mixer{};
};

class PulseSoundCapture : public SoundCapture {
  public:
    explicit PulseSoundCapture(PulseSoundOptions options = {});

    Result<void, CaptureError> capture_audio(SoundTarget target, const SoundStopCheck& should_stop,
                                             const SoundSampleSink& on_samples) override;

  private:
    PulseSoundOptions options_;
};

}  // namespace tovimar::pulse
