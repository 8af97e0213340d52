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

// The process confined to the first `count` processors it may use, as `taskset` confines it; the
// affinity as it was is put back when this goes.
class ConfinedAffinity {
  public:
    explicit ConfinedAffinity(int count) {
        CPU_ZERO(&before_);
        saved_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t confined;
        CPU_ZERO(&confined);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &confined);
                ++taken;
            }
        }
        confined_ =
            saved_ && taken == count && sched_setaffinity(0, sizeof confined, &confined) == 0;
    }
    ~ConfinedAffinity() {
        if (saved_) {
            sched_setaffinity(0, sizeof before_, &before_);
        }
    }
    bool confined() const { return confined_; }

  private:
    cpu_set_t before_;
    bool saved_ = false;
    bool confined_ = false;
};

// The count follows the affinity. A CPU quota of the test's own control groups (a CI container's)
// caps it too (cpu_quota_test.cpp tests that part); a count the quota caps is not looked at here.
TEST(X264Threads, UsableCoresFollowTheAffinity) {
    const unsigned quota = cpu_quota_cores("/").value_or(std::numeric_limits<unsigned>::max());
    int looked_at = 0;
    for (const int count : {1, 2, 3}) {
        if (static_cast<unsigned>(count) > quota) {
            continue;
        }
        ConfinedAffinity affinity(count);
        if (!affinity.confined()) {
            continue;  // fewer processors than that
        }
        EXPECT_EQ(usable_cores(), static_cast<unsigned>(count)) << "confined to " << count;
        ++looked_at;
    }
    EXPECT_GE(looked_at, 1);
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

// The in-process encoder follows the rule for the processors its configuration gives (a cast reads
// them once, when it starts), and reads the process's own when it gives none.
TEST(X264Threads, TheInProcessEncoderFollowsTheRule) {
    ScopedEnvironment options("TOVIMAR_ENC_OPTS", nullptr);
    const auto slices_of = [](const EncoderConfig& config) {
        auto encoder = InprocEncoder::open(config, Backend::X264);
        EXPECT_TRUE(encoder) << encoder.error().text;
        int slices = 0;
        for (std::uint32_t i = 0; encoder && i < 5 && slices == 0; ++i) {
            auto packet =
                encoder->encode(test_pictures::moving_nv12(1920, 1080, i), i * 16'667, false);
            EXPECT_TRUE(packet) << packet.error().text;
            if (packet && *packet) {
                slices = slices_in((*packet)->data);
            }
        }
        return slices;
    };
    struct Case {
        unsigned cores;
        int slices;
    };
    for (const Case test : {Case{1, 1}, Case{2, 3}, Case{3, 4}, Case{8, 4}}) {
        EXPECT_EQ(slices_of(EncoderConfig{1920, 1080, 60, 8'000'000, 120, false, test.cores}),
                  test.slices)
            << test.cores << " cores";
    }
    ConfinedAffinity one(1);
    ASSERT_TRUE(one.confined());
    EXPECT_EQ(slices_of(EncoderConfig{1920, 1080, 60, 8'000'000, 120, false}), 1)
        << "no count given: the process's own, one processor here";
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
    // The count a cast read when it started goes with its configuration.
    EncoderConfig read_at_start = full_hd;
    read_at_start.cores = 2;
    const auto arguments = FfmpegEncoder::arguments(read_at_start, Backend::X264);
    const auto threads = std::find(arguments.begin(), arguments.end(), "-threads");
    ASSERT_NE(threads, arguments.end());
    ASSERT_NE(threads + 1, arguments.end());
    EXPECT_EQ(*(threads + 1), "3");
}

}  // namespace
}  // namespace tovimar
