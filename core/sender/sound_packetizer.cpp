/*
 * Cuts interleaved stereo float samples into chunks of frame_size_ frames and hands each chunk to
 * the sink with a stamp taken from its packet number. add_samples buffers the input, fading it in
 * after a flush, and drops old sound when too much has built up. It then compares the buffered
 * position with the wall clock and skips ahead on the timeline when sound went missing.
 * fade_out_and_flush ramps from the last sample down to silence, sends everything and arms the
 * next fade-in; frames_placed_ and packets_ together hold the timeline position.
 */
#include "core/sender/sound_packetizer.hpp"

#include <algorithm>

namespace tovimar {

SoundPacketizer::SoundPacketizer(std::uint32_t frame_size, std::uint64_t start_us, ChunkSink sink)
    : frame_size_(frame_size == 0 ? 1 : frame_size), start_us_(start_us), sink_(std::move(sink)) {
    buffer_.reserve(chunk_samples() * kKeptChunks);
}

std::uint64_t SoundPacketizer::stamp_us(std::uint64_t n) const {
    // Stamps follow the packet count rather than the clock: packet n starts n whole frames after
    // start_us_, so skipped packets move later stamps forward.
    return start_us_ + n * frame_size_ * 1'000'000 / kSampleRate;
}

void SoundPacketizer::add_samples(std::span<const float> samples, std::uint64_t now_us) {
    // After a flush the gain rises from 0 over kFadeFrames frames, so sound does not restart with
    // a jump; frames after that in the same call keep full gain.
    if (fade_in_left_ > 0 && !samples.empty()) {
        for (std::size_t i = 0; i + 1 < samples.size(); i += kChannels) {
            float gain = 1.0f - static_cast<float>(fade_in_left_) / kFadeFrames;
            buffer_.push_back(samples[i] * gain);
            buffer_.push_back(samples[i + 1] * gain);
            if (fade_in_left_ > 0) {
                fade_in_left_ -= 1;
            }
        }
    } else {
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }
    // The newest stereo pair is kept as the level for fade_out_and_flush to ramp down from.
    if (buffer_.size() >= kChannels) {
        last_left_ = buffer_[buffer_.size() - 2];
        last_right_ = buffer_[buffer_.size() - 1];
    }

    // A backlog over kBacklogChunks chunks is cut down to the newest kKeptChunks, and the cut
    // frames still count on the timeline.
    if (buffer_.size() > kBacklogChunks * chunk_samples()) {
        std::size_t cut = buffer_.size() - kKeptChunks * chunk_samples();
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
        skip_frames(cut / kChannels);
    }

    // Where the wall clock says the sound should be, against where the samples we have reach.
    // More than one AAC frame behind means sound went missing: send what is buffered (padded to a
    // whole chunk) and skip the missing frames on the timeline.
    std::uint64_t elapsed_us = now_us > start_us_ ? now_us - start_us_ : 0;
    std::uint64_t wall_frames = elapsed_us * kSampleRate / 1'000'000;
    std::uint64_t have_frames = frames_placed_ + buffer_.size() / kChannels;
    if (wall_frames > have_frames + frame_size_) {
        pad_to_whole_chunk();
        send_whole_chunks();
        have_frames = frames_placed_;
        if (wall_frames > have_frames + frame_size_) {
            // For example, with frame_size_ 1024, 2048 frames placed and the wall at 5000, 2952 /
            // 1024 rounds down to 2, so 2048 frames and two packet numbers are skipped.
            std::uint64_t missing_chunks = (wall_frames - have_frames) / frame_size_;
            skip_frames(missing_chunks * frame_size_);
        }
        return;
    }
    send_whole_chunks();
}

void SoundPacketizer::fade_out_and_flush() {
    for (std::uint32_t i = 1; i <= kFadeFrames; ++i) {
        float gain = 1.0f - static_cast<float>(i) / kFadeFrames;
        buffer_.push_back(last_left_ * gain);
        buffer_.push_back(last_right_ * gain);
    }
    last_left_ = 0.0f;
    last_right_ = 0.0f;
    pad_to_whole_chunk();
    send_whole_chunks();
    // The next add_samples then fades in from silence.
    fade_in_left_ = kFadeFrames;
}

void SoundPacketizer::pad_to_whole_chunk() {
    std::size_t rest = buffer_.size() % chunk_samples();
    if (rest != 0) {
        buffer_.resize(buffer_.size() + chunk_samples() - rest, 0.0f);
    }
}

void SoundPacketizer::send_whole_chunks() {
    std::size_t offset = 0;
    while (buffer_.size() - offset >= chunk_samples()) {
        std::span<const float> chunk(buffer_.data() + offset, chunk_samples());
        std::uint64_t pts = stamp_us(packets_);
        // A chunk the sink refuses leaves its packet number for the next chunk, but its frames
        // still count as placed.
        if (sink_(chunk, pts)) {
            packets_ += 1;
        }
        frames_placed_ += frame_size_;
        offset += chunk_samples();
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void SoundPacketizer::skip_frames(std::uint64_t frames) {
    frames_placed_ += frames;
    packets_ += frames / frame_size_;
}

}  // namespace tovimar
