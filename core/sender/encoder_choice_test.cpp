/*
 * Checks how make_video_encoder and probe_encoders pick backends: in-process with
 * TOVIMAR_FFMPEG_PROCESS absent, and through an external program with it present, either the
 * system's ffmpeg or a fake program whose behaviour FAKE_FFMPEG_MODE selects. Each fixture sets
 * the environment for its tests through ScopedEnvironment. What opens depends on the machine's
 * hardware, so expectations are built from hardware_here() or the test skips.
 */
#include "core/sender/encoder_choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/encode/testing/scoped_environment.hpp"
#include "core/encode/testing/test_pictures.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Same size as the test pictures encoded below; the last field is the hevc flag that ChoiceErrors
// turns on.
constexpr EncoderConfig kSmall{320, 240, 30, 1'000'000, 60, false};

// The hardware backends that open in-process on this computer (none on a machine without AMD
// or NVIDIA encoders).
std::vector<Backend> hardware_here() {
    std::vector<Backend> found;
    for (Backend backend : {Backend::Amf, Backend::Nvenc}) {
        // Opened at the probe's own config, so this list matches what probe_encoders finds
        // in-process.
        if (InprocEncoder::open(probe_config(), backend)) {
            found.push_back(backend);
        }
    }
    return found;
}

class InProcess : public ::testing::Test {
  protected:
    ScopedEnvironment external_{"TOVIMAR_FFMPEG_PROCESS", nullptr};
};

TEST_F(InProcess, AutomaticChoiceFallsBackToX264) {
    if (!hardware_here().empty()) {
        GTEST_SKIP() << "this computer has a hardware encoder, which automatic choice prefers";
    }
    // Neither hardware backend opens here, so the automatic loop falls through Amf and Nvenc to
    // X264.
    auto encoder = make_video_encoder(kSmall, kAutomaticEncoder);
    ASSERT_TRUE(encoder) << encoder.error().text;
    EXPECT_EQ(encoder->backend(), Backend::X264);
    EXPECT_EQ(encoder->name(), "x264");
    EXPECT_FALSE(encoder->is_external());
    auto packets = encoder->encode(test_pictures::desktop_nv12(320, 240, 0), 0, true);
    ASSERT_TRUE(packets) << packets.error().text;
    // In-process encoding yields no packet or one; force_key makes this one a key frame.
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_TRUE(packets->front().key);
}

TEST_F(InProcess, ChoiceErrors) {
    struct Case {
        EncoderConfig config;
        std::uint8_t choice;
        std::string text;
    };
    EncoderConfig hevc = kSmall;
    hevc.hevc = true;
    const std::vector<Case> cases = {
        {kSmall, static_cast<std::uint8_t>(Backend::Qsv),
         "Intel Quick Sync is not built into the in-process encoder yet"},
        {hevc, static_cast<std::uint8_t>(Backend::X264), "the CPU encoder makes H.264 only"},
        {kSmall, 4, "unknown encoder"},
        {kSmall, 254, "unknown encoder"},
    };
    for (const auto& c : cases) {
        auto encoder = make_video_encoder(c.config, c.choice);
        ASSERT_FALSE(encoder) << c.text;
        EXPECT_EQ(encoder.error().text, c.text);
    }
    // Automatic choice keeps only the last error, so with no hardware encoder the HEVC refusal
    // comes from x264.
    if (hardware_here().empty()) {
        // With no HEVC-capable encoder, automatic choice reports its last attempt: x264's.
        auto automatic = make_video_encoder(hevc, kAutomaticEncoder);
        ASSERT_FALSE(automatic);
        EXPECT_EQ(automatic.error().text, "the CPU encoder makes H.264 only");
    }
}

TEST_F(InProcess, ProbeListsWhatOpensInOrderAndNeverQsv) {
    std::vector<Backend> expected = hardware_here();
    expected.push_back(Backend::X264);
    EXPECT_EQ(probe_encoders(), expected);
}

class External : public ::testing::Test {
  protected:
    // Present but empty still selects the external program.
    ScopedEnvironment external_{"TOVIMAR_FFMPEG_PROCESS", ""};
    // Shorter than the default 10 s answer limit and 100 ms picture interval, so the exit and
    // stall cases fail quickly.
    ProbeOptions fast_probe() const {
        ProbeOptions options;
        options.output_timeout = 5s;
        options.picture_interval = 20ms;
        options.ffmpeg.write_timeout = 1s;  // a loaded machine may start the program slowly
        return options;
    }
};

TEST_F(External, RealFfmpegProbeListsX264Only) {
    ScopedEnvironment program("TOVIMAR_FFMPEG", nullptr);
    // Debian's ffmpeg starts for every backend, but only libx264 can encode here.
    EXPECT_EQ(probe_encoders(), std::vector<Backend>{Backend::X264});
    // Amf and Nvenc are skipped after their answer checks fail; X264 is the last candidate and is
    // opened without a check.
    auto automatic = make_video_encoder(kSmall, kAutomaticEncoder);
    ASSERT_TRUE(automatic) << automatic.error().text;
    EXPECT_EQ(automatic->backend(), Backend::X264);
    EXPECT_TRUE(automatic->is_external());
}

TEST_F(External, ProbeCountsOnlyProgramsThatAnswer) {
    ScopedEnvironment program("TOVIMAR_FFMPEG", FAKE_FFMPEG_PATH);
    struct Case {
        const char* mode;
        std::vector<Backend> usable;
    };
    const std::vector<Case> cases = {
        {"units", {Backend::Amf, Backend::Nvenc, Backend::X264}},
        {"exit", {}},   // started, then gone without a word
        {"stall", {}},  // started, never takes a picture
    };
    for (const auto& c : cases) {
        ScopedEnvironment mode("FAKE_FFMPEG_MODE", c.mode);
        // probe_encoders calls can_open_encoder directly rather than the per-program remembered
        // answers, so each mode is asked afresh.
        EXPECT_EQ(probe_encoders(fast_probe()), c.usable) << c.mode;
    }
}

TEST_F(External, ExplicitChoiceOnlyNeedsTheProgramToStart) {
    ScopedEnvironment program("TOVIMAR_FFMPEG", FAKE_FFMPEG_PATH);
    ScopedEnvironment mode("FAKE_FFMPEG_MODE", "exit");
    // Quick Sync exists only on this path; the HEVC flag is ignored there.
    EncoderConfig hevc = kSmall;
    hevc.hevc = true;
    // An explicit choice skips the answer check, so a program that starts and then exits still
    // counts as opened.
    auto encoder = make_video_encoder(hevc, static_cast<std::uint8_t>(Backend::Qsv));
    ASSERT_TRUE(encoder) << encoder.error().text;
    EXPECT_EQ(encoder->name(), "qsv");
    EXPECT_TRUE(encoder->is_external());
}

TEST_F(External, MissingProgramFailsWithTheLastAttemptsError) {
    ScopedEnvironment program("TOVIMAR_FFMPEG", "/nonexistent/tovimar/ffmpeg");
    // The answer checks for Amf and Nvenc fail to start the program, and X264 is opened anyway, so
    // its spawn error is returned.
    auto encoder = make_video_encoder(kSmall, kAutomaticEncoder);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().text, "cannot start ffmpeg: No such file or directory");
}

}  // namespace
}  // namespace tovimar
