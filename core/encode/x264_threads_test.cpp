// x264's thread count: the rule's table, and that both encoders really open with it (the slices
// of an encoded picture show how many threads x264 ran).
#include "core/encode/x264_threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/encode/cpu_quota.hpp"
#include "core/encode/encoder_layer.h"
#include "core/encode/ffmpeg_encoder.hpp"
#include "core/encode/inproc_encoder.hpp"
#include "core/encode/testing/scoped_environment.hpp"
#include "core/encode/testing/test_pictures.hpp"

namespace tovimar {
namespace {

TEST(X264Threads, OneMoreThanTheCoresUpToFour) {
    const std::vector<std::pair<unsigned, unsigned>> cores_to_threads = {
        {0, 1},   // a count the system could not tell still gives one thread
        {1, 1},   // one core: another slice would only add hand-offs
        {2, 3},   // the CI machine: libavcodec's own choice was 2
        {3, 4},   //
        {4, 4},   //
        {6, 4},   //
        {8, 4},   // libavcodec's own choice was 8
        {64, 4},  //
    };
    for (const auto& [cores, threads] : cores_to_threads) {
        EXPECT_EQ(x264_thread_count(cores), threads) << cores << " cores";
    }
}

TEST(X264Threads, UsableCoresFollowTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // A CPU quota of the test's own control groups (a CI container's) caps the count too.
    const unsigned quota = cpu_quota_cores("/").value_or(std::numeric_limits<unsigned>::max());
    EXPECT_EQ(usable_cores(), std::min(static_cast<unsigned>(CPU_COUNT(&all)), quota));
    int first = 0;
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cores(), 1U);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Slice NAL units in an Annex-B access unit.
int slices_in(std::span<const std::uint8_t> unit) {
    int slices = 0;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const int type = unit[i + 3] & 0x1F;
            slices += (type == 1 || type == 5) ? 1 : 0;
            i += 2;
        }
    }
    return slices;
}

// The slices of the first picture a layer handle gives back.
int first_picture_slices(EncoderHandle* handle, std::uint32_t width, std::uint32_t height) {
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto picture = test_pictures::moving_nv12(width, height, i);
        const std::uint8_t* data = nullptr;
        int size = 0;
        int key = 0;
        std::int64_t pts = 0;
        const int status =
            encoder_encode_video(handle, picture.data(), i * 16'667, 0, &data, &size, &key, &pts);
        if (status < 0) {
            return -1;
        }
        if (status == 1) {
            return slices_in({data, static_cast<std::size_t>(size)});
        }
    }
    return 0;
}

TEST(X264Threads, TheLayerOpensX264WithTheGivenCount) {
    struct Case {
        int threads;
        const char* extra_options;
        int slices;
    };
    const std::vector<Case> cases = {
        {1, "", 1},
        {3, "", 3},
        {4, "", 4},
        {3, "threads=2", 2},  // the extra options replace the count (the benchmark uses this)
    };
    for (const auto& c : cases) {
        ScopedEnvironment options("TOVIMAR_ENC_OPTS", c.extra_options);
        std::array<char, 256> error{};
        EncoderHandle* handle = encoder_open_video("libx264", 1280, 720, 60, 8'000'000, 120,
                                                   c.threads, error.data(), error.size());
        ASSERT_NE(handle, nullptr) << error.data();
        EXPECT_EQ(first_picture_slices(handle, 1280, 720), c.slices)
            << c.threads << " threads, options \"" << c.extra_options << "\"";
        encoder_free(handle);
    }
    std::array<char, 256> error{};
    EXPECT_EQ(encoder_open_video("libx264", 1280, 720, 60, 8'000'000, 120, -1, error.data(),
                                 error.size()),
              nullptr);
    EXPECT_STREQ(error.data(), "open: Invalid argument");
}

TEST(X264Threads, TheInProcessEncoderFollowsTheRule) {
    ScopedEnvironment options("TOVIMAR_ENC_OPTS", nullptr);
    const EncoderConfig config{1920, 1080, 60, 8'000'000, 120, false};
    auto encoder = InprocEncoder::open(config, Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    int slices = 0;
    for (std::uint32_t i = 0; i < 5 && slices == 0; ++i) {
        auto packet = encoder->encode(test_pictures::moving_nv12(1920, 1080, i), i * 16'667, false);
        ASSERT_TRUE(packet) << packet.error().text;
        if (*packet) {
            slices = slices_in((*packet)->data);
        }
    }
    EXPECT_EQ(slices, static_cast<int>(x264_thread_count(usable_cores())));
}

TEST(X264Threads, TheExternalX264GetsTheSameCount) {
    const EncoderConfig full_hd{1920, 1080, 60, 8'000'000, 120, false};
    struct Case {
        Backend backend;
        unsigned cores;
        std::vector<std::string> threads_arguments;  // empty: no -threads at all
    };
    const std::vector<Case> cases = {
        {Backend::X264, 8, {"-threads", "4"}},
        {Backend::X264, 2, {"-threads", "3"}},
        {Backend::Nvenc, 8, {}},
        {Backend::Amf, 8, {}},
        {Backend::Qsv, 8, {}},
    };
    for (const auto& c : cases) {
        const auto arguments = FfmpegEncoder::arguments(full_hd, c.backend, c.cores);
        std::vector<std::string> found;
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-threads") {
                found = {arguments[i], arguments[i + 1]};
            }
        }
        EXPECT_EQ(found, c.threads_arguments) << backend_name(c.backend) << ", " << c.cores;
    }
}

}  // namespace
}  // namespace tovimar
