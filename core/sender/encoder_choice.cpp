#include "core/sender/encoder_choice.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovimar {
namespace {

// When present (whatever its value, also empty), video goes through the external program.
constexpr const char* kExternalVariable = "TOVIMAR_FFMPEG_PROCESS";
// Automatic choice tries the hardware encoders first; Quick Sync only on explicit request.
constexpr std::array kAutomaticOrder = {Backend::Amf, Backend::Nvenc, Backend::X264};
// The probe's picture: small, so each attempt costs little.
constexpr EncoderConfig kProbeConfig{640, 360, 30, 2'000'000, 60, false};
// Test pictures the probe writes to an external program before it gives up on an answer; a
// healthy program answers after the second (each unit leaves one picture late, and ffmpeg
// itself holds one more).
constexpr int kProbePictures = 8;
// Luma and chroma of a black NV12 picture (limited range).
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

constexpr const char* kGivenUp = "the encoder's opening was given up";

bool given_up(const std::function<bool()>& give_up) {
    return give_up && give_up();
}

// Step 1 of the choice: one backend, in-process or external.
Result<VideoEncoder, EncodeError> open_backend(const EncoderConfig& config, Backend backend,
                                               bool external, const FfmpegOptions& ffmpeg) {
    if (external) {
        auto external = FfmpegEncoder::spawn(config, backend, ffmpeg);
        if (!external) {
            return unexpected(std::move(external).error());
        }
        return VideoEncoder(std::move(*external), backend);
    }
    auto inproc = InprocEncoder::open(config, backend);
    if (!inproc) {
        return unexpected(std::move(inproc).error());
    }
    return VideoEncoder(std::move(*inproc), backend);
}

// A started program is not yet a working encoder: feed it black pictures until it answers with
// a packet, it ends, or the time is up.
bool external_answers(FfmpegEncoder& encoder, const EncoderConfig& config,
                      const ProbeOptions& options) {
    const std::size_t luma = static_cast<std::size_t>(config.width) * config.height;
    std::vector<std::uint8_t> picture(luma * 3 / 2, kNeutralChroma);
    std::fill(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(luma), kBlackLuma);
    const auto deadline = std::chrono::steady_clock::now() + options.output_timeout;
    const std::int64_t frame_micros = 1'000'000 / std::max<std::uint32_t>(config.fps, 1);
    for (int index = 0;; ++index) {
        if (given_up(options.ffmpeg.give_up)) {
            return false;
        }
        if (index < kProbePictures) {
            auto ready = encoder.encode(picture, index * frame_micros);
            if (!ready) {
                return false;
            }
            if (!ready->empty()) {
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // After the last test picture the waits stay short too, so that give_up is asked often.
        const auto wait = std::min(options.picture_interval, left);
        if (encoder.wait_for_output(wait)) {
            return true;
        }
        if (index >= kProbePictures && encoder.output_ended()) {
            return false;  // the program's output has ended
        }
    }
}

// Whether the external program answers for a backend, remembered per program for the whole
// process: automatic choice asks on every reopen of the encoder (after each bitrate change),
// and a program that cannot encode may take the whole answer time to show it. An answer that was
// given up is not remembered.
bool external_backend_answers(Backend backend, const std::function<bool()>& give_up) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, Backend>, bool> answers;
    const char* program = std::getenv("TOVIMAR_FFMPEG");
    const auto key = std::make_pair(std::string(program != nullptr ? program : "\n"), backend);
    {
        std::lock_guard lock(mutex);
        if (auto found = answers.find(key); found != answers.end()) {
            return found->second;
        }
    }
    ProbeOptions options;
    options.ffmpeg.give_up = give_up;
    const bool answers_now = can_open_encoder(kProbeConfig, backend, options);
    if (given_up(give_up)) {
        return false;
    }
    std::lock_guard lock(mutex);
    answers.emplace(key, answers_now);
    return answers_now;
}

}  // namespace

VideoEncoder::VideoEncoder(InprocEncoder encoder, Backend backend)
    : encoder_(std::move(encoder)), backend_(backend) {}

VideoEncoder::VideoEncoder(FfmpegEncoder encoder, Backend backend)
    : encoder_(std::move(encoder)), backend_(backend) {}

Result<std::vector<EncodedPacket>, EncodeError> VideoEncoder::encode(
    std::span<const std::uint8_t> picture, std::int64_t pts, bool force_key) {
    if (auto* inproc = std::get_if<InprocEncoder>(&encoder_)) {
        auto packet = inproc->encode(picture, pts, force_key);
        if (!packet) {
            return unexpected(std::move(packet).error());
        }
        std::vector<EncodedPacket> packets;
        if (*packet) {
            packets.push_back(std::move(**packet));
        }
        return packets;
    }
    return std::get<FfmpegEncoder>(encoder_).encode(picture, pts);
}

bool external_encoder_requested() {
    return std::getenv(kExternalVariable) != nullptr;
}

Result<VideoEncoder, EncodeError> make_video_encoder(const EncoderConfig& config,
                                                     std::uint8_t choice,
                                                     const EncoderOpening& opening) {
    FfmpegOptions ffmpeg;
    ffmpeg.give_up = opening.give_up;
    if (choice != kAutomaticEncoder) {
        if (choice > static_cast<std::uint8_t>(Backend::X264)) {
            return unexpected(EncodeError{"unknown encoder"});
        }
        return open_backend(config, static_cast<Backend>(choice), opening.external, ffmpeg);
    }
    Result<VideoEncoder, EncodeError> last = unexpected(EncodeError{"unknown encoder"});
    for (Backend backend : kAutomaticOrder) {
        if (given_up(opening.give_up)) {
            return unexpected(EncodeError{kGivenUp});
        }
        // A started external program is not proof that it can encode: automatic choice skips a
        // backend whose program never answered a test picture. The last candidate is opened
        // anyway, so a failure still carries the program's own error.
        if (backend != kAutomaticOrder.back() && opening.external &&
            !external_backend_answers(backend, opening.give_up)) {
            if (given_up(opening.give_up)) {
                return unexpected(EncodeError{kGivenUp});
            }
            last = unexpected(
                EncodeError{"ffmpeg gave no output for " + std::string(backend_name(backend))});
            continue;
        }
        last = open_backend(config, backend, opening.external, ffmpeg);
        if (last) {
            break;
        }
    }
    return last;
}

bool can_open_encoder(const EncoderConfig& config, Backend backend, const ProbeOptions& options) {
    auto encoder = open_backend(config, backend, external_encoder_requested(), options.ffmpeg);
    if (!encoder) {
        return false;
    }
    if (auto* external = encoder->external()) {
        return external_answers(*external, config, options);
    }
    return true;
}

EncoderConfig probe_config() {
    return kProbeConfig;
}

std::vector<Backend> probe_encoders(const ProbeOptions& options) {
    std::vector<Backend> usable;
    for (Backend backend : kAutomaticOrder) {
        if (can_open_encoder(kProbeConfig, backend, options)) {
            usable.push_back(backend);
        }
    }
    return usable;
}

}  // namespace tovimar
