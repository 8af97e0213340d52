// The record streams of one capture call and the mix of what they deliver.
//
// Two ways of recording, both ending in the same `StreamMixer`:
//   - per stream: one record stream per playing stream (sink input) that belongs to the wanted
//     processes, each tied to its sink input with `pa_stream_set_monitor_stream`, so it hears that
//     stream alone, before the other streams are mixed in. A subscription to sink-input events
//     follows streams that start later, move to another output or end. The wanted processes are a
//     target process and its descendants, or, without a target, every process except ours and
//     our descendants (Tovimar's own sound is left out of a screen cast).
//   - the default output: one record stream on the default sink's monitor, everything the
//     computer plays. This is the fallback when the per-stream recording cannot be set up.
//
// Everything runs under the connection's mainloop lock: libpulse's callbacks add the bytes to the
// mixer, and `drain` (called by the capturing thread) takes the mix out.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/capture/pulse/pulse_connection.hpp"
#include "core/capture/pulse/stream_mixer.hpp"

namespace tovimar::pulse {

class PulseRecording {
  public:
    // `fragment` is the size of the pieces the server hands over; smaller means lower latency.
    PulseRecording(PulseConnection& connection, SoundTarget target, std::uint32_t own_pid,
                   std::chrono::milliseconds fragment, StreamMixerLimits mixer_limits);
    ~PulseRecording();
    PulseRecording(const PulseRecording&) = delete;
    PulseRecording& operator=(const PulseRecording&) = delete;

    // Subscribes to sink-input events and records every matching stream playing now. `Done` when
    // set up; `Failed` (or `TimedOut`) means the per-stream recording is not available here: the
    // subscription or the listing failed, or every stream found at the start failed to record.
    WaitOutcome start_per_stream(std::chrono::steady_clock::time_point deadline,
                                 const SoundCaptureTimings& timings,
                                 const SoundStopCheck& should_stop);

    // Records the default sink's monitor and waits (at most the set-up limit) until it runs.
    Result<WaitOutcome, CaptureError> start_default_output(const SoundCaptureTimings& timings,
                                                           const SoundStopCheck& should_stop);

    // Replaces `out` with the samples mixed since the last drain (empty when nothing played).
    // Fails when the connection to the server was lost or the default output's stream ended.
    Result<void, CaptureError> drain(std::vector<float>& out);

    // True when a process with this id is one whose sound we want.
    bool wants_process(std::optional<std::uint32_t> pid) const;

  private:
    struct Stream {
        PulseRecording* owner = nullptr;
        std::uint32_t mixer_id = 0;
        std::uint32_t sink_input = PA_INVALID_INDEX;  // PA_INVALID_INDEX: the default output
        std::uint32_t sink = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
    };

    static void on_subscription(pa_context* context, pa_subscription_event_type_t type,
                                std::uint32_t index, void* self);
    static void on_sink_input(pa_context* context, const pa_sink_input_info* info, int eol,
                              void* self);
    static void on_readable(pa_stream* stream, std::size_t bytes, void* entry);

    // Records `info` when it plays for a wanted process and is not recorded yet.
    void consider(const pa_sink_input_info& info);
    Stream* open_stream(std::uint32_t sink_input, std::uint32_t sink, const char* device);
    void close_stream(std::uint32_t mixer_id);
    void forget_finished_operations();
    void close_ended_streams();

    PulseConnection& connection_;
    SoundTarget target_;
    std::uint32_t own_pid_;
    std::chrono::milliseconds fragment_;
    StreamMixer mixer_;
    std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;  // by mixer id
    std::vector<pa_operation*> pending_;                        // sink-input look-ups under way
    std::uint32_t next_mixer_id_ = 1;
    bool listing_failed_ = false;
    bool default_output_ = false;
};

}  // namespace tovimar::pulse
