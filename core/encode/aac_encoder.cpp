/*
 * Wraps the C encoder layer's AAC handle. open checks the settings, asks the layer for a handle
 * and reads its frame size. config copies the codec's extradata out. encode feeds one frame of
 * interleaved floats and copies any finished packet into a vector. The handle is owned by a
 * unique_ptr whose deleter calls encoder_free, so a moved encoder hands the handle on and it is
 * freed once.
 */
#include "core/encode/aac_encoder.hpp"

#include <array>
#include <string>

#include "core/encode/encoder_layer.h"
#include "core/encode/layer_text.hpp"

namespace tovimar {
namespace {

// The AudioSpecificConfig goes into the receiver's offer; AAC-LC needs 2 to 5 bytes.
constexpr int kMaxConfigSize = 16;

}  // namespace

void AacEncoder::HandleDeleter::operator()(EncoderHandle* handle) const {
    encoder_free(handle);
}

AacEncoder::AacEncoder(EncoderHandle* handle, std::uint32_t channels, std::uint32_t frame_size)
    : handle_(handle), channels_(channels), frame_size_(frame_size) {}

Result<AacEncoder, EncodeError> AacEncoder::open(std::uint32_t sample_rate, std::uint32_t channels,
                                                 std::uint32_t bitrate) {
    std::array<char, kLayerErrorBufferSize> error{};
    // When fits_layer rejects any of the three settings, all three go to the layer as -1. The
    // failure then comes back through the layer's error buffer like any other.
    const bool fits = fits_layer(sample_rate) && fits_layer(channels) && fits_layer(bitrate);
    EncoderHandle* handle = encoder_open_audio(fits ? static_cast<std::int32_t>(sample_rate) : -1,
                                               fits ? static_cast<std::int32_t>(channels) : -1,
                                               fits ? static_cast<std::int32_t>(bitrate) : -1,
                                               error.data(), error.size());
    if (handle == nullptr) {
        return unexpected(EncodeError{"aac: " + layer_error_text(error.data(), error.size())});
    }
    const int frame_size = encoder_frame_size(handle);
    // A frame size the layer reports as zero or negative is kept as 0, which makes every later
    // encode call refuse its samples.
    return AacEncoder(handle, channels,
                      frame_size > 0 ? static_cast<std::uint32_t>(frame_size) : 0);
}

std::vector<std::uint8_t> AacEncoder::config() const {
    std::array<std::uint8_t, kMaxConfigSize> buffer{};
    const int size = encoder_copy_extradata(handle_.get(), buffer.data(), kMaxConfigSize);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size);
}

Result<std::optional<std::vector<std::uint8_t>>, EncodeError> AacEncoder::encode(
    std::span<const float> samples) {
    // For example, stereo with a frame size of 1024 needs exactly 2048 floats; 2046, 2050 or 1024
    // floats are refused before the layer is called.
    if (frame_size_ == 0 || samples.size() != static_cast<std::size_t>(channels_) * frame_size_) {
        return unexpected(EncodeError{"wrong number of audio samples"});
    }
    const std::uint8_t* data = nullptr;
    int size = 0;
    const int status = encoder_encode_audio(handle_.get(), samples.data(), &data, &size);
    if (status < 0) {
        return unexpected(EncodeError{"aac encode failed (" + std::to_string(status) + ")"});
    }
    // Status 0 means the codec took the frame but has no packet yet, as during its priming delay
    // at the start.
    if (status == 0) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    // The packet bytes are copied out of the layer's buffer into a vector of the caller's own.
    return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(data, data + size)};
}

}  // namespace tovimar
