// Which video encoder a cast uses, and which encoder families work on this computer.
//
// The engine opens video encoders in three places (the HEVC test before the offer, the frame
// pipeline, the encoder probe) and all of them go through `make_video_encoder`: one backend, or
// automatic choice (Amf, then Nvenc, then X264; Qsv never automatically), encoded in-process or,
// when "TOVIMAR_FFMPEG_PROCESS" is present, by the external ffmpeg program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/encode/encoder_types.hpp"
#include "core/encode/ffmpeg_encoder.hpp"
#include "core/encode/inproc_encoder.hpp"

namespace tovimar {

// The encoder choice byte of the cast configuration: a Backend value (0 to 3), or automatic.
inline constexpr std::uint8_t kAutomaticEncoder = 255;

// One open video encoder and the backend that opened it. Dropping it closes the encoder (the
// external program is ended and its reader joined).
class VideoEncoder {
  public:
    VideoEncoder(InprocEncoder encoder, Backend backend);
    VideoEncoder(FfmpegEncoder encoder, Backend backend);

    Backend backend() const { return backend_; }
    // "amf", "nvenc", "qsv" or "x264".
    std::string_view name() const { return backend_name(backend_); }
    bool is_external() const { return std::holds_alternative<FfmpegEncoder>(encoder_); }

    // Encodes one packed NV12 picture. In-process: no packet or one; force_key makes it a key
    // frame. External: every packet that is ready; force_key is ignored (the program keeps its
    // own group of pictures).
    Result<std::vector<EncodedPacket>, EncodeError> encode(std::span<const std::uint8_t> picture,
                                                           std::int64_t pts, bool force_key);

    InprocEncoder* inproc() { return std::get_if<InprocEncoder>(&encoder_); }
    FfmpegEncoder* external() { return std::get_if<FfmpegEncoder>(&encoder_); }

  private:
    std::variant<InprocEncoder, FfmpegEncoder> encoder_;
    Backend backend_;
};

// True when "TOVIMAR_FFMPEG_PROCESS" is present (whatever its value, also empty): video then goes
// through the external program.
bool external_encoder_requested();

// How an encoder is opened.
struct EncoderOpening {
    // In-process, or the external program; a cast reads this once when it starts.
    bool external = external_encoder_requested();
    // Asked while opening waits on an external program (its start, the check that it answers a
    // test picture); true gives the opening up with an error. Lets a cast that is ending leave at
    // once instead of waiting out the program's limits.
    std::function<bool()> give_up;
};

// Opens a video encoder for the config and the choice byte (a Backend value or
// kAutomaticEncoder). Automatic choice returns the first of Amf, Nvenc, X264 that opens, or the
// error of the last attempt. Any other byte fails with "unknown encoder". An opening that was given
// up fails with "the encoder's opening was given up".
Result<VideoEncoder, EncodeError> make_video_encoder(const EncoderConfig& config,
                                                     std::uint8_t choice,
                                                     const EncoderOpening& opening = {});

// The settings the probe uses: how long an external program may take to answer a test picture.
struct ProbeOptions {
    // Longest wait for the external program's first packet, start-up and encoder set-up included.
    std::chrono::milliseconds output_timeout{10000};
    // Wait between two test pictures while no packet has come back.
    std::chrono::milliseconds picture_interval{100};
    FfmpegOptions ffmpeg;  // its give_up also ends the wait for the program's answer
};

// Whether the backend opens for the config; the encoder is closed at once. With
// "TOVIMAR_FFMPEG_PROCESS" the external program must also return a packet for test pictures
// (a started program that cannot encode does not count).
bool can_open_encoder(const EncoderConfig& config, Backend backend,
                      const ProbeOptions& options = {});

// The probe's config: 640 x 360, 30 fps, 2,000,000 bit/s, gop 60, H.264.
EncoderConfig probe_config();

// The backends among Amf, Nvenc, X264 (in this order) that open on this computer. Never Qsv.
std::vector<Backend> probe_encoders(const ProbeOptions& options = {});

}  // namespace tovimar
