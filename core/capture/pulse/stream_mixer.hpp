// Mixes the sound of several playing streams into one run of 48 kHz stereo float frames.
//
// When a window's process plays through several streams (or a screen is captured stream by stream),
// each stream gets its own record stream and its bytes land here as they arrive. A drain takes the
// frames that every stream can contribute, sums them and clips a sum of several to [-1, 1]. Streams
// of one sound server are rendered in the same cycle, so they arrive nearly together; a stream that
// falls behind the fullest one by more than `max_lag_frames` (paused, or ended without notice) is
// treated as silent for that stretch, so one quiet stream never holds the others back for long.
// Each stream's backlog is bounded (the oldest frames go first) in case nobody drains for a while.
//
// Not thread-safe: the PulseAudio backend calls it with its mainloop lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace tovimar::pulse {

struct StreamMixerLimits {
    // 40 ms: a couple of the server's render cycles; beyond that a stream counts as silent.
    std::size_t max_lag_frames = 1920;
    // 1 s per stream: far more than one poll period, little memory.
    std::size_t max_buffered_frames = 48000;
};

class StreamMixer {
  public:
    explicit StreamMixer(StreamMixerLimits limits = {});

    void add_stream(std::uint32_t id);
    void remove_stream(std::uint32_t id);
    bool has_stream(std::uint32_t id) const { return streams_.contains(id); }
    std::size_t stream_count() const { return streams_.size(); }

    // Appends native-endian float32 stereo bytes for a stream; a partial frame waits for its rest.
    // Bytes for an unknown stream are ignored.
    void push_bytes(std::uint32_t id, std::span<const std::byte> bytes);
    // Appends `bytes` worth of silence (a hole in the stream's data).
    void push_silence(std::uint32_t id, std::size_t bytes);

    // Replaces `out` with the mix of every frame all streams can contribute (interleaved stereo);
    // returns the number of frames (0 when there is nothing to hand on).
    std::size_t mix_into(std::vector<float>& out);

  private:
    struct Stream {
        std::vector<float> samples;      // whole frames waiting to be mixed
        std::vector<std::byte> partial;  // the start of a frame whose rest has not arrived yet
    };

    void append_frames(Stream& stream, std::span<const std::byte> whole_frames);
    void trim_backlog(Stream& stream);

    StreamMixerLimits limits_;
    std::map<std::uint32_t, Stream> streams_;
};

}  // namespace tovimar::pulse
