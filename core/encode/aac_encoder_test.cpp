/*
 * Checks the encoder through libavcodec at 48,000 Hz stereo. It checks the frame size and the bit
 * fields of the AudioSpecificConfig, and that 20 tone frames give raw packets with no ADTS sync
 * word. It also checks that any sample count but one whole frame is refused without spoiling the
 * encoder, and that bad sample rates fail with the layer's own text.
 */
#include "core/encode/aac_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tovimar {
namespace {

// Interleaved stereo samples of a 440 Hz tone, one codec frame long.
std::vector<float> tone_frame(std::uint32_t channels, std::uint32_t frame_size, int index) {
    std::vector<float> samples(static_cast<std::size_t>(channels) * frame_size);
    for (std::uint32_t j = 0; j < frame_size; ++j) {
        // Time runs on from frame to frame: frame 1's first sample sits at 1024 / 48000, about
        // 21.3 ms, so the 20 frames form one unbroken tone.
        const double t = (static_cast<double>(index) * frame_size + j) / 48000.0;
        const float value = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Every channel after the first carries the inverted wave, so the two stereo channels
            // differ.
            samples[j * channels + c] = c == 0 ? value : -value;
        }
    }
    return samples;
}

TEST(AacEncoder, EncodesStereoFramesWithAShortConfig) {
    auto encoder = AacEncoder::open(48000, 2, 128000);
    ASSERT_TRUE(encoder) << encoder.error().text;
    EXPECT_EQ(encoder->channels(), 2u);
    EXPECT_EQ(encoder->frame_size(), 1024u);

    const auto config = encoder->config();
    ASSERT_GE(config.size(), 2u);
    EXPECT_LE(config.size(), 16u);
    // AudioSpecificConfig: object type 2 (AAC-LC), frequency index 3 (48 kHz), 2 channels.
    EXPECT_EQ(config[0] >> 3, 2);
    // The frequency index spans the low 3 bits of byte 0 and the top bit of byte 1: for 48 kHz,
    // 0b001 shifted left once and ORed with 1 gives 3.
    EXPECT_EQ(((config[0] & 0x07) << 1) | (config[1] >> 7), 3);
    EXPECT_EQ((config[1] >> 3) & 0x0F, 2);

    int frames = 0;
    for (int i = 0; i < 20; ++i) {
        auto packet = encoder->encode(tone_frame(2, 1024, i));
        ASSERT_TRUE(packet) << packet.error().text;
        if (*packet) {
            ++frames;
            ASSERT_FALSE((*packet)->empty());
            // Raw frames: no ADTS sync word in front.
            EXPECT_FALSE((*packet)->size() >= 2 && (*packet)->at(0) == 0xFF &&
                         ((*packet)->at(1) & 0xF0) == 0xF0);
        }
    }
    EXPECT_GE(frames, 17);  // the codec's priming delay holds back only the first frame or two
}

TEST(AacEncoder, RefusesTheWrongNumberOfSamples) {
    auto encoder = AacEncoder::open(48000, 2, 128000);
    ASSERT_TRUE(encoder) << encoder.error().text;
    for (std::size_t count :
         {std::size_t{2 * 1023}, std::size_t{2 * 1025}, std::size_t{1024}, std::size_t{0}}) {
        std::vector<float> samples(count, 0.0f);
        auto result = encoder->encode(samples);
        ASSERT_FALSE(result) << count;
        EXPECT_EQ(result.error().text, "wrong number of audio samples");
    }
    // The refusals above left the encoder able to take a correct frame.
    EXPECT_TRUE(encoder->encode(std::vector<float>(2 * 1024, 0.0f)));
}

TEST(AacEncoder, BadSettingsFailWithTheLayerText) {
    auto zero_rate = AacEncoder::open(0, 2, 128000);
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(zero_rate.error().text, "aac: open AAC: Invalid argument");
    auto odd_rate = AacEncoder::open(12345, 2, 128000);
    ASSERT_FALSE(odd_rate);
    // rfind from position 0 only tests whether the text starts with the prefix; the rest depends
    // on the layer.
    EXPECT_EQ(odd_rate.error().text.rfind("aac: open AAC: ", 0), 0u) << odd_rate.error().text;
}

}  // namespace
}  // namespace tovimar
