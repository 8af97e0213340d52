/*
 * Opens a video encoder through the C layer's encoder_open_video and feeds it one NV12 picture per
 * call, getting back at most one packet. open first refuses the backend and codec pairs the layer
 * is not given (Quick Sync, and HEVC from x264), then maps the rest to a codec name and a thread
 * count. A config value that does not fit the layer's 32-bit integers is turned into an invalid
 * open, so the layer reports the failure itself. The handle is owned through a deleter that frees
 * it. The picture size is fixed at open, and each encode checks the caller's buffer against it.
 */
#include "core/encode/inproc_encoder.hpp"

#include <array>
#include <string>

#include "core/encode/encoder_layer.h"
#include "core/encode/layer_text.hpp"
#include "core/encode/x264_threads.hpp"

namespace tovimar {

// unique_ptr calls this only for a non-null handle, so each opened handle is freed exactly once,
// when the encoder is destroyed.
void InprocEncoder::HandleDeleter::operator()(EncoderHandle* handle) const {
    encoder_free(handle);
}

InprocEncoder::InprocEncoder(EncoderHandle* handle, std::size_t picture_size)
    : handle_(handle), picture_size_(picture_size) {}

// nullptr marks a pair without a codec. open refuses Quick Sync and HEVC from x264 before asking,
// so here a null only guards against unknown backend values.
const char* InprocEncoder::codec_name(Backend backend, bool hevc) {
    switch (backend) {
        case Backend::Amf:
            return hevc ? "hevc_amf" : "h264_amf";
        case Backend::Nvenc:
            return hevc ? "hevc_nvenc" : "h264_nvenc";
        case Backend::X264:
            return hevc ? nullptr : "libx264";
        case Backend::Qsv:
            return nullptr;
    }
    return nullptr;
}

Result<InprocEncoder, EncodeError> InprocEncoder::open(const EncoderConfig& config,
                                                       Backend backend) {
    // This encoder is never given Quick Sync; the external ffmpeg encoder is the one that serves
    // it.
    if (backend == Backend::Qsv) {
        return unexpected(
            EncodeError{"Intel Quick Sync is not built into the in-process encoder yet"});
    }
    if (backend == Backend::X264 && config.hevc) {
        return unexpected(EncodeError{"the CPU encoder makes H.264 only"});
    }
    const char* name = codec_name(backend, config.hevc);
    if (name == nullptr) {
        return unexpected(EncodeError{"unknown encoder"});
    }
    // Zero-filled buffer that the layer fills with its message when the open fails.
    std::array<char, kLayerErrorBufferSize> error{};
    // x264's slices follow the measured rule; hardware encoders keep the library's own choice.
    const unsigned threads =
        backend == Backend::X264 ? x264_thread_count(usable_cores_unless(config.cores)) : 0;
    EncoderHandle* handle = nullptr;
    if (fits_layer(config.width) && fits_layer(config.height) && fits_layer(config.fps) &&
        fits_layer(config.bitrate) && fits_layer(config.gop)) {
        handle = encoder_open_video(
            name, static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
            static_cast<std::int32_t>(config.fps), static_cast<std::int32_t>(config.bitrate),
            static_cast<std::int32_t>(config.gop), static_cast<std::int32_t>(threads), error.data(),
            error.size());
    } else {
        // The layer takes signed 32-bit values; a larger one is a bad config, refused as the
        // codec would refuse it.
        handle = encoder_open_video(name, -1, -1, -1, -1, -1, 0, error.data(), error.size());
    }
    // The error starts with the codec name, e.g. "h264_nvenc: " followed by the layer's text.
    if (handle == nullptr) {
        return unexpected(
            EncodeError{std::string(name) + ": " + layer_error_text(error.data(), error.size())});
    }
    // The width is widened before the multiplication so large sizes do not overflow 32 bits. NV12
    // is a full luma plane plus chroma at half that size: 1920x1080 needs 3'110'400 bytes.
    const std::size_t picture_size = static_cast<std::size_t>(config.width) * config.height * 3 / 2;
    return InprocEncoder(handle, picture_size);
}

Result<std::optional<EncodedPacket>, EncodeError> InprocEncoder::encode(
    std::span<const std::uint8_t> picture, std::int64_t pts, bool force_key) {
    // The layer receives only a pointer and no size, so a shorter buffer is refused here. A larger
    // one is accepted.
    if (picture.size() < picture_size_) {
        return unexpected(EncodeError{"picture is smaller than the configured size"});
    }
    const std::uint8_t* data = nullptr;
    int size = 0;
    int key = 0;
    std::int64_t packet_pts = 0;
    // A negative status is a failure, 0 means the encoder is still holding the picture, and a
    // positive status fills data, size, key and packet_pts.
    const int status = encoder_encode_video(handle_.get(), picture.data(), pts, force_key ? 1 : 0,
                                            &data, &size, &key, &packet_pts);
    if (status < 0) {
        return unexpected(EncodeError{"encode failed (" + std::to_string(status) + ")"});
    }
    if (status == 0) {
        return std::optional<EncodedPacket>{};
    }
    EncodedPacket packet;
    packet.data.assign(data, data + size);
    // The packet may belong to an earlier picture that a previous call held back, so its timestamp
    // comes from the layer rather than from pts.
    packet.pts = packet_pts;
    packet.key = key != 0;
    return std::optional<EncodedPacket>{std::move(packet)};
}

}  // namespace tovimar
