// AacEncoder: the cast's sound as raw AAC-LC frames (no ADTS header), through libavcodec.
//
// The receiver gets the AudioSpecificConfig once in the offer (`config()`), then one raw frame per
// packet. Input is interleaved 32-bit float samples, exactly one codec frame per call
// (channels x frame_size() samples).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/result.hpp"
#include "core/encode/encoder_types.hpp"

struct EncoderHandle;

namespace tovimar {

class AacEncoder {
  public:
    // The engine opens 48,000 Hz, 2 channels, 128,000 bit/s.
    static Result<AacEncoder, EncodeError> open(std::uint32_t sample_rate, std::uint32_t channels,
                                                std::uint32_t bitrate);

    // The codec's AudioSpecificConfig (a few bytes for AAC-LC), or empty when there is none or it
    // is longer than 16 bytes.
    std::vector<std::uint8_t> config() const;

    // Encodes one frame: channels x frame_size() interleaved samples. Gives nothing yet or one
    // raw AAC frame.
    Result<std::optional<std::vector<std::uint8_t>>, EncodeError> encode(
        std::span<const float> samples);

    std::uint32_t channels() const { return channels_; }
    // Samples per channel per frame, as the codec reported when it opened (1024 for AAC-LC).
    std::uint32_t frame_size() const { return frame_size_; }

  private:
    struct HandleDeleter {
        void operator()(EncoderHandle* handle) const;
    };
    AacEncoder(EncoderHandle* handle, std::uint32_t channels, std::uint32_t frame_size);

    std::unique_ptr<EncoderHandle, HandleDeleter> handle_;
    std::uint32_t channels_ = 0;
    std::uint32_t frame_size_ = 0;
};

}  // namespace tovimar
