// InprocEncoder: H.264 or HEVC from NV12 pictures inside the process, through libavcodec.
//
// It owns one encoder-layer handle and turns the layer's status codes into results: one call per
// picture gives nothing yet or exactly one packet. The codec settings (rate control, low delay,
// BT.709 limited range, the per-encoder options and "TOVIMAR_ENC_OPTS") live in the layer; the
// layer is told x264's thread count, which follows the cores the process may use
// (x264_threads.hpp).
// A healthy encoder never fails an encode call: whatever the codec holds back is drained and
// handed out on later calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/common/result.hpp"
#include "core/encode/encoder_types.hpp"

struct EncoderHandle;

namespace tovimar {

class InprocEncoder {
  public:
    // Opens the backend's codec for the config. Qsv, and HEVC on X264, are refused before the
    // library is touched.
    static Result<InprocEncoder, EncodeError> open(const EncoderConfig& config, Backend backend);

    // Encodes one packed NV12 picture (width x height x 3 / 2 bytes; extra bytes are ignored).
    // force_key makes this picture a key frame.
    Result<std::optional<EncodedPacket>, EncodeError> encode(std::span<const std::uint8_t> picture,
                                                             std::int64_t pts, bool force_key);

    // The libavcodec encoder name for a backend ("libx264", "h264_nvenc", ...), or null when the
    // backend has no in-process codec for that format.
    static const char* codec_name(Backend backend, bool hevc);

    std::size_t picture_size() const { return picture_size_; }

  private:
    struct HandleDeleter {
        void operator()(EncoderHandle* handle) const;
    };
    InprocEncoder(EncoderHandle* handle, std::size_t picture_size);

    std::unique_ptr<EncoderHandle, HandleDeleter> handle_;
    std::size_t picture_size_ = 0;
};

}  // namespace tovimar
