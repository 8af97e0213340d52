// Cuts the captured sound into AAC frames and stamps them on the cast's time base.
//
// The sound thread hands every run of captured samples to a `SoundPacketizer`; it hands back whole
// chunks (one AAC frame of interleaved stereo samples) with their timestamps, in order, to the
// chunk sink, which encodes and sends them. What it promises:
//   - packet n is stamped start + n x frame size x 1,000,000 / 48,000 us (integer division of the
//     whole product), counted from the sound thread's start: the time of its first sample to the
//     microsecond below. A 1024-sample frame lasts 21,333.33 us; stamping from n keeps that third
//     of a microsecond, so the sound never drifts against the picture (a rounded frame duration
//     would put it 56 ms ahead after an hour);
//   - a gap in the sound (a capture that delivered nothing for a while, a backlog that was cut, the
//     wait before a capture is tried again) advances the packet count by the frames it skipped, so
//     the sound stays within one AAC frame of the wall clock instead of running ahead of the
//     picture for the rest of the cast;
//   - after a change of the captured process the old sound fades out over 480 frames (10 ms) and
//     the new one fades in over 480 frames, so the switch does not click;
//   - the backlog never grows beyond 48 chunks (about one second): the oldest sound is dropped and
//     the newest 4 chunks are kept.
// Not thread-safe: it belongs to the sound thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tovimar {

class SoundPacketizer {
  public:
    // Encodes and sends one chunk with its timestamp (microseconds since the streaming start);
    // returns true when the encoder produced a packet (the packet count then advances).
    using ChunkSink = std::function<bool(std::span<const float> chunk, std::uint64_t pts_us)>;

    static constexpr std::uint32_t kSampleRate = 48000;  // the receiver's and the encoder's rate
    static constexpr std::uint32_t kChannels = 2;        // stereo, interleaved
    static constexpr std::uint32_t kFadeFrames = 480;    // 10 ms: short enough to be unnoticed
    static constexpr std::size_t kBacklogChunks = 48;    // about 1 s of sound at 1024 frames
    static constexpr std::size_t kKeptChunks = 4;        // what survives a cut backlog

    // `frame_size`: samples per channel per AAC frame (1024). `start_us`: microseconds from the
    // streaming start to the sound thread's start.
    SoundPacketizer(std::uint32_t frame_size, std::uint64_t start_us, ChunkSink sink);

    // Takes a run of captured samples that arrived `now_us` after the streaming start.
    void add_samples(std::span<const float> samples, std::uint64_t now_us);

    // The captured process changed: fades the last frame out, pads the buffer with silence to a
    // whole chunk, sends every chunk and makes the next samples fade in.
    void fade_out_and_flush();

    std::uint64_t packets() const { return packets_; }
    // The timestamp of packet n (microseconds since the streaming start).
    std::uint64_t stamp_us(std::uint64_t n) const;
    std::size_t buffered_samples() const { return buffer_.size(); }

  private:
    std::size_t chunk_samples() const { return std::size_t{frame_size_} * kChannels; }
    void send_whole_chunks();
    void pad_to_whole_chunk();
    void skip_frames(std::uint64_t frames);

    std::uint32_t frame_size_;
    std::uint64_t start_us_;
    ChunkSink sink_;
    std::vector<float> buffer_;
    float last_left_ = 0.0f;
    float last_right_ = 0.0f;
    std::uint32_t fade_in_left_ = 0;   // frames still to be faded in
    std::uint64_t packets_ = 0;        // n: packets produced (and the count that gaps advance)
    std::uint64_t frames_placed_ = 0;  // frames sent to the encoder or skipped, on the sound clock
};

}  // namespace tovimar
