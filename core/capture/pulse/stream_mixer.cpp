/*
 * Keeps a buffer of interleaved stereo floats for each stream id and mixes them into one output.
 * `push_bytes` rebuilds frames split across calls, and `push_silence` fills holes with zero
 * frames. Each push trims the stream to the newest `max_buffered_frames`. `mix_into` sums the
 * stretch that all streams cover and pads streams that lag too far. Pushes for ids not added with
 * `add_stream` are dropped.
 */
#include "core/capture/pulse/stream_mixer.hpp"

#include <algorithm>
#include <cstring>

namespace tovimar::pulse {
namespace {

constexpr std::size_t kChannels = 2;  // stereo, interleaved
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);

}  // namespace

StreamMixer::StreamMixer(StreamMixerLimits limits) : limits_(limits) {}

void StreamMixer::add_stream(std::uint32_t id) {
    // A duplicate add leaves the existing stream and its buffered samples untouched.
    streams_.try_emplace(id);
}

void StreamMixer::remove_stream(std::uint32_t id) {
    // Samples not yet mixed are dropped with the stream.
    streams_.erase(id);
}

void StreamMixer::push_bytes(std::uint32_t id, std::span<const std::byte> bytes) {
    const auto found = streams_.find(id);
    if (found == streams_.end() || bytes.empty()) {
        return;
    }
    Stream& stream = found->second;
    // Finishes the leftover frame first. With 3 bytes left over and 10 pushed, `wanted` = min(8 -
    // 3, 10) = 5 completes that frame; of the other 5 bytes no whole frame fits, so they become
    // the new leftover.
    if (!stream.partial.empty()) {
        const std::size_t wanted = std::min(kFrameBytes - stream.partial.size(), bytes.size());
        stream.partial.insert(stream.partial.end(), bytes.begin(), bytes.begin() + wanted);
        bytes = bytes.subspan(wanted);
        if (stream.partial.size() < kFrameBytes) {
            return;
        }
        append_frames(stream, stream.partial);
        stream.partial.clear();
    }
    const std::size_t whole = bytes.size() / kFrameBytes * kFrameBytes;
    append_frames(stream, bytes.first(whole));
    stream.partial.assign(bytes.begin() + whole, bytes.end());
    trim_backlog(stream);
}

void StreamMixer::push_silence(std::uint32_t id, std::size_t bytes) {
    const auto found = streams_.find(id);
    if (found == streams_.end()) {
        return;
    }
    Stream& stream = found->second;
    // A hole stands for whole frames; it also ends a partial frame left before it.
    stream.partial.clear();
    // Only whole frames count: a 20-byte hole adds 2 frames (4 zeros), and the 4 extra bytes are
    // ignored.
    stream.samples.resize(stream.samples.size() + bytes / kFrameBytes * kChannels, 0.0f);
    trim_backlog(stream);
}

void StreamMixer::append_frames(Stream& stream, std::span<const std::byte> whole_frames) {
    if (whole_frames.empty()) {
        return;
    }
    const std::size_t old_size = stream.samples.size();
    stream.samples.resize(old_size + whole_frames.size() / sizeof(float));
    // The raw bytes are copied as floats, so they must already be in this machine's float layout.
    std::memcpy(stream.samples.data() + old_size, whole_frames.data(), whole_frames.size());
}

void StreamMixer::trim_backlog(Stream& stream) {
    const std::size_t limit = limits_.max_buffered_frames * kChannels;
    if (stream.samples.size() > limit) {
        // Drops the oldest samples, keeping the newest `limit`.
        stream.samples.erase(stream.samples.begin(),
                             stream.samples.end() - static_cast<std::ptrdiff_t>(limit));
    }
}

std::size_t StreamMixer::mix_into(std::vector<float>& out) {
    out.clear();
    if (streams_.empty()) {
        return 0;
    }
    std::size_t leader = 0;
    for (const auto& [id, stream] : streams_) {
        leader = std::max(leader, stream.samples.size() / kChannels);
    }
    // A stream that lags too far behind is silent for the missing stretch.
    std::size_t frames = leader;
    for (auto& [id, stream] : streams_) {
        const std::size_t have = stream.samples.size() / kChannels;
        // A stream more than `max_lag_frames` behind the longest is padded with zeros and does not
        // hold the mix back; every other stream caps `frames` at its own length. With
        // `max_lag_frames` 100 and a leader of 500, a stream at 350 is padded to 500, and one at
        // 450 sets `frames` to 450.
        if (leader - have > limits_.max_lag_frames) {
            stream.samples.resize(leader * kChannels, 0.0f);
        } else {
            frames = std::min(frames, have);
        }
    }
    // A stream within the lag limit that has nothing yet holds everything back: nothing is
    // consumed and `out` stays empty.
    if (frames == 0) {
        return 0;
    }
    const std::size_t count = frames * kChannels;
    out.assign(count, 0.0f);
    for (auto& [id, stream] : streams_) {
        for (std::size_t i = 0; i < count; ++i) {
            // Safe to index: every stream now holds at least `count` samples, since padded ones
            // reach the leader and the rest set the minimum.
            out[i] += stream.samples[i];
        }
        stream.samples.erase(stream.samples.begin(),
                             stream.samples.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Clamping only happens when more than one stream is summed, so a single stream passes through
    // unchanged.
    if (streams_.size() > 1) {
        for (float& sample : out) {
            sample = std::clamp(sample, -1.0f, 1.0f);
        }
    }
    return frames;
}

}  // namespace tovimar::pulse
