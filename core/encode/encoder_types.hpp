// The types every video encoder of the sender shares, in-process (libavcodec) or external (an
// ffmpeg program): which encoder family to use, the settings it is opened with, the packets it
// hands back and the one error type it fails with. The cast engine talks to all encoders in these
// terms, so swapping one family for another never changes the pipeline around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar {

// The encoder family. The numeric values are the byte that settings and the engine carry around.
enum class Backend : std::uint8_t {
    Amf = 0,    // AMD AMF hardware encoder
    Nvenc = 1,  // NVIDIA NVENC hardware encoder
    Qsv = 2,    // Intel Quick Sync, reachable only through the external ffmpeg program
    X264 = 3,   // the x264 software encoder
};

// The short name of a backend as the summary, the settings and the encoders list spell it.
constexpr std::string_view backend_name(Backend backend) {
    switch (backend) {
        case Backend::Amf:
            return "amf";
        case Backend::Nvenc:
            return "nvenc";
        case Backend::Qsv:
            return "qsv";
        case Backend::X264:
            return "x264";
    }
    return "";
}

// What a video encoder is opened with. Width and height are even; fps is at least 1.
struct EncoderConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;  // bit/s, used as both the target and the maximum rate
    std::uint32_t gop = 0;      // frames between key frames; the engine uses 2 x fps
    bool hevc = false;          // HEVC instead of H.264 (hardware encoders only)
    // The processors the encoder may use (x264's thread count follows them); 0: those the
    // process may use, read at the open. A cast reads them once, when it starts: reading them
    // means reading the process's mount table and control groups.
    unsigned cores = 0;
};

// One encoded access unit in Annex-B form, start codes included.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::int64_t pts = 0;  // microseconds: the timestamp the caller gave the picture
    bool key = false;      // the packet is a key frame
};

// The one failure type of every encoder. `text` is the exact English text; `display()` is the
// form the user sees in a failed cast.
struct EncodeError {
    std::string text;

    std::string display() const { return "encoder: " + text; }
    bool operator==(const EncodeError&) const = default;
};

}  // namespace tovimar
