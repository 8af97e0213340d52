/*
 * Exercises InprocEncoder end to end through x264 and, where present, the hardware encoders.
 * Pictures from test_pictures go through encode(), and the returned packets are fed to a
 * libavcodec H.264 decoder (H264Decoder), which records the size of each picture it gets back.
 * Packet pts values are checked for order and for how many pictures the codec held back. Other
 * tests cover forced key frames, the picture-size check, the error text of refused opens, and how
 * TOVIMAR_ENC_OPTS changes what opens. Hardware backends that cannot open are skipped, but their
 * error must still name their codec.
 */
#include "core/encode/inproc_encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/encode/testing/scoped_environment.hpp"
#include "core/encode/testing/test_pictures.hpp"

namespace tovimar {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
// One picture's duration at 30 pictures per second in microseconds: 1'000'000 / 30 = 33'333 after
// truncation.
constexpr std::int64_t kFrameMicros = 33'333;

EncoderConfig small_config(bool hevc = false) {
    // The H.264 and HEVC variants differ only in the last value, so every test encodes the same
    // 320 x 240 stream shape.
    return EncoderConfig{kWidth, kHeight, 30, 1'000'000, 60, hevc};
}

// Decodes H.264 packets with libavcodec and records the size of every decoded picture.
class H264Decoder {
  public:
    H264Decoder() {
        // The context is set up for libavcodec's H.264 decoder, so only H.264 packets can be
        // checked here.
        context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        EXPECT_EQ(avcodec_open2(context_, nullptr, nullptr), 0);
    }
    ~H264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    void decode(const std::vector<std::uint8_t>& data) { send(data.data(), data.size()); }
    // A null packet puts the decoder into draining mode, so send() collects the pictures it still
    // holds.
    void finish() { send(nullptr, 0); }

    std::vector<std::pair<int, int>> sizes;

  private:
    void send(const std::uint8_t* data, std::size_t size) {
        // Drops the buffer of the previous call's packet before the packet is reused.
        av_packet_unref(packet_);
        if (data != nullptr) {
            // av_new_packet allocates `size` bytes plus libavcodec's input padding, and the bytes
            // are copied in because the decoder may keep a reference to the packet data.
            ASSERT_EQ(av_new_packet(packet_, static_cast<int>(size)), 0);
            std::copy(data, data + size, packet_->data);
        }
        // An ASSERT failure here returns only from send(); the test goes on and reports the
        // failure at its end.
        ASSERT_EQ(avcodec_send_packet(context_, data != nullptr ? packet_ : nullptr), 0);
        // Receives every picture the decoder can hand out now; the loop stops at the first nonzero
        // status (more input needed, or the end of the stream after finish()).
        while (avcodec_receive_frame(context_, frame_) == 0) {
            sizes.emplace_back(frame_->width, frame_->height);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

TEST(InprocEncoder, SixtyX264PicturesDecodeBackAtTheirSize) {
    auto encoder = InprocEncoder::open(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    H264Decoder decoder;
    std::vector<std::int64_t> pts;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const auto picture = test_pictures::moving_nv12(kWidth, kHeight, i);
        auto packet = encoder->encode(picture, i * kFrameMicros, false);
        ASSERT_TRUE(packet) << packet.error().text;
        if (*packet) {
            pts.push_back((*packet)->pts);
            decoder.decode((*packet)->data);
        }
    }
    decoder.finish();
    // A few pictures may still be held when the loop ends, so the test requires 55 of the 60
    // rather than all of them.
    ASSERT_GE(pts.size(), 55u);  // a low-delay encoder answers (nearly) every picture at once
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i], static_cast<std::int64_t>(60 - pts.size() + i) * kFrameMicros);
    }
    // Each packet handed out must decode to exactly one picture, and every decoded picture must be
    // 320 x 240.
    EXPECT_EQ(decoder.sizes.size(), pts.size());
    for (const auto& size : decoder.sizes) {
        EXPECT_EQ(size, std::make_pair(static_cast<int>(kWidth), static_cast<int>(kHeight)));
    }
}

TEST(InprocEncoder, ForcedKeyFrameCarriesTheKeyFlag) {
    auto encoder = InprocEncoder::open(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    constexpr std::uint32_t kForced = 12;
    std::optional<bool> forced_key;
    std::optional<bool> plain_key;
    for (std::uint32_t i = 0; i < 20; ++i) {
        const auto picture = test_pictures::desktop_nv12(kWidth, kHeight, i);
        // Only picture 12 is forced; the encoder decides the key flag for every other picture.
        auto packet = encoder->encode(picture, i * kFrameMicros, i == kForced);
        ASSERT_TRUE(packet) << packet.error().text;
        if (!*packet) {
            continue;
        }
        // Packets are matched by pts rather than by call number, because a codec may answer a
        // picture on a later call.
        if ((*packet)->pts == kForced * kFrameMicros) {
            forced_key = (*packet)->key;
        } else if ((*packet)->pts == (kForced - 1) * kFrameMicros) {
            plain_key = (*packet)->key;
        }
    }
    EXPECT_EQ(forced_key, std::optional<bool>(true));
    EXPECT_EQ(plain_key, std::optional<bool>(false));
}

TEST(InprocEncoder, RefusesAPictureOneByteShort) {
    auto encoder = InprocEncoder::open(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    auto picture = test_pictures::desktop_nv12(kWidth, kHeight, 0);
    // 320 x 240 x 3 / 2 = 115'200 bytes are needed, so 115'199 bytes must be refused.
    auto short_result = encoder->encode(std::span(picture).first(picture.size() - 1), 0, false);
    ASSERT_FALSE(short_result);
    EXPECT_EQ(short_result.error().text, "picture is smaller than the configured size");
    // display() is expected to put "encoder: " before the bare text.
    EXPECT_EQ(short_result.error().display(),
              "encoder: picture is smaller than the configured size");
    picture.resize(picture.size() + 100, 0);  // longer is fine: the tail is ignored
    // The same picture grown to 115'300 bytes is accepted.
    EXPECT_TRUE(encoder->encode(picture, 0, false));
}

TEST(InprocEncoder, OpenFailuresNameTheCodecAndTheStep) {
    struct Case {
        Backend backend;
        bool hevc;
        EncoderConfig config;
        std::string text;
    };
    // The first two cases are refused by open() itself. The other three reach libx264 and fail at
    // its open step, with libavcodec's text after "libx264: open: ". In the last case,
    // 3'000'000'000 exceeds the signed 32-bit maximum of 2'147'483'647.
    const std::vector<Case> cases = {
        {Backend::Qsv, false, small_config(),
         "Intel Quick Sync is not built into the in-process encoder yet"},
        {Backend::X264, true, small_config(true), "the CPU encoder makes H.264 only"},
        {Backend::X264, false, EncoderConfig{kWidth, kHeight, 0, 1'000'000, 60, false},
         "libx264: open: Invalid argument"},
        {Backend::X264, false, EncoderConfig{0, 0, 30, 1'000'000, 60, false},
         "libx264: open: Invalid argument"},
        {Backend::X264, false, EncoderConfig{kWidth, kHeight, 30, 3'000'000'000u, 60, false},
         "libx264: open: Invalid argument"},
    };
    for (const auto& c : cases) {
        auto encoder = InprocEncoder::open(c.config, c.backend);
        ASSERT_FALSE(encoder) << c.text;
        EXPECT_EQ(encoder.error().text, c.text);
    }
}

TEST(InprocEncoder, ExtraOptionsReplaceBuiltInOnes) {
    struct Case {
        const char* options;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"", true},                                   // empty: nothing changes
        {"no_such_option=1", true},                   // unknown keys are dropped silently
        {"preset=no_such_preset", false},             // replaces "ultrafast", and x264 refuses it
        {"preset=no_such_preset,preset=fast", true},  // a later pair replaces an earlier one
        {"tune=zerolatency,,=broken", true},          // a malformed tail is not reported
    };
    for (const auto& c : cases) {
        // Each case opens a new encoder with TOVIMAR_ENC_OPTS set to its own text.
        ScopedEnvironment options("TOVIMAR_ENC_OPTS", c.options);
        auto encoder = InprocEncoder::open(small_config(), Backend::X264);
        EXPECT_EQ(static_cast<bool>(encoder), c.opens) << c.options;
        if (!encoder) {
            // rfind(prefix, 0) == 0 is a starts-with test: a refused open must name libx264 and
            // the open step.
            EXPECT_EQ(encoder.error().text.rfind("libx264: open: ", 0), 0u) << encoder.error().text;
        }
    }
}

// Every encoder the product knows: the software one must work; hardware ones are skipped,
// loudly, on a computer without them.
class EveryBackend : public ::testing::TestWithParam<std::pair<Backend, bool>> {};

TEST_P(EveryBackend, OpensAndEncodesOrSkipsWithoutHardware) {
    const auto [backend, hevc] = GetParam();
    auto encoder = InprocEncoder::open(small_config(hevc), backend);
    if (!encoder) {
        // The software encoder must open on every computer, so its failure fails the test instead
        // of skipping it.
        ASSERT_NE(backend, Backend::X264)
            << "the software encoder failed: " << encoder.error().text;
        const std::string name = InprocEncoder::codec_name(backend, hevc);
        // Even a skipped backend must put its libavcodec codec name first in the error text.
        EXPECT_EQ(encoder.error().text.rfind(name + ": ", 0), 0u) << encoder.error().text;
        GTEST_SKIP() << "no " << name << " on this computer: " << encoder.error().text;
    }
    std::size_t packets = 0;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const auto picture = test_pictures::moving_nv12(kWidth, kHeight, i);
        // Only the first picture is forced to be a key frame; at least one packet must come out
        // within 30 pictures.
        auto packet = encoder->encode(picture, i * kFrameMicros, i == 0);
        ASSERT_TRUE(packet) << packet.error().text;
        packets += *packet ? 1 : 0;
    }
    EXPECT_GT(packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, EveryBackend,
                         ::testing::Values(std::pair{Backend::X264, false},
                                           std::pair{Backend::Amf, false},
                                           std::pair{Backend::Amf, true},
                                           std::pair{Backend::Nvenc, false},
                                           std::pair{Backend::Nvenc, true}),
                         [](const auto& info) {
                             // Gives the test names their backend and format suffix, such as a
                             // name ending in "_hevc", for the skip messages and filters.
                             return std::string(backend_name(info.param.first)) +
                                    (info.param.second ? "_hevc" : "_h264");
                         });

// A codec that holds several pictures before it answers (here x264 with look-ahead) hands out
// one packet per call once it starts, in order, and is never refused with "try again".
TEST(EncoderLayer, DelayedCodecNeverFailsAndKeepsOrder) {
    // Preset medium with an 8-picture look-ahead makes x264 hold pictures before answering, unlike
    // the ultrafast low-delay default.
    ScopedEnvironment options("TOVIMAR_ENC_OPTS",
                              "preset=medium,tune=film,x264-params=rc-lookahead=8");
    auto encoder = InprocEncoder::open(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    std::vector<std::int64_t> pts;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const auto picture = test_pictures::moving_nv12(kWidth, kHeight, i);
        auto packet = encoder->encode(picture, i * kFrameMicros, i == 30);
        ASSERT_TRUE(packet) << "picture " << i << ": " << packet.error().text;
        if (*packet) {
            pts.push_back((*packet)->pts);
        }
    }
    ASSERT_FALSE(pts.empty());
    // Fewer than 60 packets proves that pictures are still held at the end, so the codec really
    // delayed its output.
    ASSERT_LT(pts.size(), 60u);  // the codec really held pictures back
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // Packets must come out in capture order from picture 0 on, one per call once output
        // starts, so the i-th packet carries pts i x 33'333.
        EXPECT_EQ(pts[i], static_cast<std::int64_t>(i) * kFrameMicros);
    }
}

}  // namespace
}  // namespace tovimar
