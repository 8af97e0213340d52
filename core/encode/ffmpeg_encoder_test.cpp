/*
 * Tests FfmpegEncoder against the real ffmpeg found on PATH and against a fake program whose path
 * the build supplies. Environment variables steer the fake: where it records its arguments, how it
 * shapes its output, and failures such as stalling or exiting early. The helpers write moving test
 * pictures stamped one frame apart, then poll wait_for_output and take_ready until enough packets
 * arrive or a deadline passes. The checks cover the argument list for each backend, the lag of
 * packets and how they pair with timestamps, the error texts for stalled, dead and missing
 * programs, and that dropping an encoder ends its process.
 */
#include "core/encode/ffmpeg_encoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/encode/testing/scoped_environment.hpp"
#include "core/encode/testing/test_pictures.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
// One frame at 30 fps in microseconds, matching small_config's rate, so picture i carries i *
// 33'333.
constexpr std::int64_t kFrameMicros = 33'333;
// How long a test waits for packets that a healthy program sends within milliseconds.
constexpr auto kPatience = 20s;

EncoderConfig small_config() {
    // Fields in declaration order: 320x240 at 30 fps, 1 Mbit/s, a key frame every 60 frames,
    // H.264. cores stays 0, so the two-argument arguments overload reads the usable processors
    // itself. One NV12 picture is 320 * 240 * 3 / 2 = 115200 bytes.
    return EncoderConfig{kWidth, kHeight, 30, 1'000'000, 60, false};
}

// Waits until `count` packets have come (or kPatience has passed) and returns them.
std::vector<EncodedPacket> collect(FfmpegEncoder& encoder, std::vector<EncodedPacket> packets,
                                   std::size_t count) {
    // A healthy program answers within milliseconds, so the deadline only ends a run whose packets
    // never come.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
        // The return value is not needed, because take_ready is called either way and simply
        // yields nothing when no unit is ready.
        encoder.wait_for_output(100ms);
        for (auto& packet : encoder.take_ready()) {
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

// Writes `pictures` pictures and returns every packet that comes back, waiting for `expected`.
std::vector<EncodedPacket> encode_pictures(FfmpegEncoder& encoder, std::uint32_t pictures,
                                           std::size_t expected) {
    std::vector<EncodedPacket> packets;
    for (std::uint32_t i = 0; i < pictures; ++i) {
        // i is unsigned 32-bit but multiplies an int64_t constant, so the timestamp is computed in
        // 64 bits: picture 3 gets 99'999.
        auto ready =
            encoder.encode(test_pictures::moving_nv12(kWidth, kHeight, i), i * kFrameMicros);
        EXPECT_TRUE(ready) << ready.error().text;
        // After a failed write every later encode also fails, so the loop stops and collect still
        // gathers whatever the program had already produced.
        if (!ready) {
            break;
        }
        for (auto& packet : *ready) {
            packets.push_back(std::move(packet));
        }
    }
    return collect(encoder, std::move(packets), expected);
}

bool process_exists(int pid) {
    // Signal 0 only checks for the process. EPERM still means it exists, so only ESRCH counts as
    // gone.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(FfmpegEncoder, RealFfmpegAnswersPicturesInOrder) {
    ScopedEnvironment program("TOVIMAR_FFMPEG", nullptr);  // "ffmpeg" from PATH
    auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    constexpr std::uint32_t kPictures = 12;
    // Each unit leaves when the next delimiter arrives, one picture late; Debian's ffmpeg holds
    // one more picture itself before it writes a delimiter, so N pictures give N - 2 packets.
    auto packets = encode_pictures(*encoder, kPictures, kPictures - 2);
    // Stops here when too few arrived, so the indexing below never reads past the end.
    ASSERT_EQ(packets.size(), kPictures - 2);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Packets leave late but take timestamps oldest first, so the i-th packet still carries
        // picture i's timestamp.
        EXPECT_EQ(packets[i].pts, static_cast<std::int64_t>(i) * kFrameMicros);
        // The 00 00 00 01 start code followed by NAL header 0x09, the H.264 access unit delimiter
        // that h264_metadata=aud=insert puts before every picture.
        const std::vector<std::uint8_t> delimiter = {0, 0, 0, 1, 0x09};
        ASSERT_GE(packets[i].data.size(), delimiter.size());
        EXPECT_TRUE(std::equal(delimiter.begin(), delimiter.end(), packets[i].data.begin()));
    }
    // The gop is 60, so only the first of these ten packets starts a group of pictures.
    EXPECT_TRUE(packets[0].key);
    EXPECT_FALSE(packets[1].key);
    // One more picture releases exactly one more packet, with the next timestamp.
    auto more = encode_pictures(*encoder, 1, 1);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].pts, static_cast<std::int64_t>(kPictures - 2) * kFrameMicros);
    // The program still holds the last pictures, and nothing else arrives without a new picture.
    EXPECT_FALSE(encoder->wait_for_output(300ms));
}

// The three-argument overload runs with 8 cores, so the expected x264 thread count does not depend
// on the machine running the test.
TEST(FfmpegEncoder, ArgumentsFollowTheBackend) {
    struct Case {
        Backend backend;
        EncoderConfig config;
        std::vector<std::string> backend_part;
        std::string key_expression;  // empty: no -force_key_frames
    };
    // 60 frames at 30 fps gives AMF a key interval of 60 / 30 = 2 seconds, hence n_forced*2.
    const EncoderConfig full_hd{1920, 1080, 30, 8'000'000, 60, true};  // HEVC is ignored
    // The two extra AMF cases check only the interval text: 50 / 20 = 2.5 gives "2.5", and 30 / 60
    // = 0.5 is raised to the minimum of 1 and prints as "1".
    const std::vector<Case> cases = {
        {Backend::X264,
         full_hd,
         // On eight cores x264 gets four threads (see x264_threads_test for the rule).
         {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-threads",
          "4"},
         ""},
        {Backend::Nvenc,
         full_hd,
         {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll", "-zerolatency", "1", "-rc", "cbr",
          "-bf", "0"},
         ""},
        {Backend::Qsv,
         full_hd,
         {"-c:v", "h264_qsv", "-preset", "veryfast", "-look_ahead", "0", "-bf", "0"},
         ""},
        {Backend::Amf,
         full_hd,
         {"-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr", "-bf",
          "0", "-async_depth", "1", "-forced_idr", "1", "-header_spacing", "1"},
         "expr:gte(t,n_forced*2)"},
        {Backend::Amf,
         EncoderConfig{1280, 720, 20, 4'000'000, 50, false},
         {},
         "expr:gte(t,n_forced*2.5)"},
        {Backend::Amf,
         EncoderConfig{1280, 720, 60, 4'000'000, 30, false},
         {},
         "expr:gte(t,n_forced*1)"},
    };
    for (const auto& c : cases) {
        const auto arguments = FfmpegEncoder::arguments(c.config, c.backend, 8);
        const std::string size =
            std::to_string(c.config.width) + "x" + std::to_string(c.config.height);
        std::vector<std::string> expected = {
            "-hide_banner", "-loglevel", "error", "-fflags",  "nobuffer",
            "-flags",       "low_delay", "-f",    "rawvideo", "-pix_fmt",
            "nv12",         "-s",        size,    "-r",       std::to_string(c.config.fps),
            "-i",           "-"};
        if (c.backend_part.empty()) {
            // Only the key-frame expression is under test here.
            ASSERT_GE(arguments.size(), 8u);
            EXPECT_EQ(arguments[arguments.size() - 8], c.key_expression);
            continue;
        }
        // The expected list is rebuilt in the same order as arguments: input part, backend part,
        // rate and gop, optional key expression, output part.
        expected.insert(expected.end(), c.backend_part.begin(), c.backend_part.end());
        const std::string bitrate = std::to_string(c.config.bitrate);
        expected.insert(expected.end(),
                        {"-b:v", bitrate, "-maxrate", bitrate, "-g", std::to_string(c.config.gop)});
        if (!c.key_expression.empty()) {
            expected.insert(expected.end(), {"-force_key_frames", c.key_expression});
        }
        expected.insert(expected.end(), {"-bsf:v", "h264_metadata=aud=insert", "-flush_packets",
                                         "1", "-f", "h264", "-"});
        EXPECT_EQ(arguments, expected);
    }
}

// Each test in this fixture runs against the fake program, found through TOVIMAR_FFMPEG the same
// way spawn finds a real one.
class FakeFfmpeg : public ::testing::Test {
  protected:
    ScopedEnvironment program_{"TOVIMAR_FFMPEG", FAKE_FFMPEG_PATH};
};

TEST_F(FakeFfmpeg, ReceivesTheArgumentListUnchanged) {
    // The process id in the name keeps runs in parallel processes from sharing one file.
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("ffmpeg-args-" + std::to_string(getpid()) + ".txt");
    // The fake writes each argument it receives on a line of its own in this file.
    ScopedEnvironment record("FAKE_FFMPEG_ARGS", file.c_str());
    {
        // The encoder lives in an inner block, so its program has ended before the file is read.
        auto encoder = FfmpegEncoder::spawn(small_config(), Backend::Amf);
        ASSERT_TRUE(encoder) << encoder.error().text;
        encode_pictures(*encoder, 2, 1);  // by now the program has written its file
    }
    std::ifstream in(file);
    std::vector<std::string> received;
    for (std::string line; std::getline(in, line);) {
        received.push_back(line);
    }
    std::filesystem::remove(file);
    // AMF gets no thread argument, so the overload that reads this computer's usable cores gives
    // the same list the fake saw.
    EXPECT_EQ(received, FfmpegEncoder::arguments(small_config(), Backend::Amf));
}

TEST_F(FakeFfmpeg, StreamShapesGiveOrderedPacketsOnePictureLate) {
    // Each mode makes the fake cut the same stream differently. The packets must come out the same
    // whatever the shape.
    for (const char* mode : {"units", "three-byte", "dribble"}) {
        ScopedEnvironment shape("FAKE_FFMPEG_MODE", mode);
        auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
        ASSERT_TRUE(encoder) << encoder.error().text;
        // With the fake, unlike the real program, five pictures give four packets: only the last
        // unit waits for a delimiter that never comes.
        auto packets = encode_pictures(*encoder, 5, 4);
        ASSERT_EQ(packets.size(), 4u) << mode;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pts, static_cast<std::int64_t>(i) * kFrameMicros) << mode;
            EXPECT_EQ(packets[i].key, i == 0) << mode;
        }
    }
}

TEST_F(FakeFfmpeg, PacketsBeyondTheTimestampsGetZero) {
    ScopedEnvironment shape("FAKE_FFMPEG_MODE", "double");
    auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    // Two units per picture: each picture's packets are awaited before the next picture goes in,
    // so every second packet finds the timestamp queue empty.
    std::vector<EncodedPacket> packets;
    // Picture 0 gives two units, but the second stays pending, so there is 1 packet in total. Each
    // later picture releases the pending unit plus its own first one, giving 3 and then 5.
    const std::vector<std::size_t> expected_total = {1, 3, 5};
    for (std::uint32_t i = 0; i < expected_total.size(); ++i) {
        auto ready =
            encoder->encode(test_pictures::desktop_nv12(kWidth, kHeight, i), i * kFrameMicros);
        ASSERT_TRUE(ready) << ready.error().text;
        packets.insert(packets.end(), ready->begin(), ready->end());
        // Waiting for the packets before writing the next picture leaves the timestamp queue
        // holding only the newest timestamp. The first packet of each pair takes it, and the
        // second finds the queue empty.
        packets = collect(*encoder, std::move(packets), expected_total[i]);
        ASSERT_EQ(packets.size(), expected_total[i]);
    }
    // The first packet takes 0. Then pictures 1 and 2 each give a stamped packet followed by a
    // zero.
    const std::vector<std::int64_t> expected = {0, kFrameMicros, 0, 2 * kFrameMicros, 0};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts, expected[i]) << i;
    }
}

TEST_F(FakeFfmpeg, StalledProgramGivesAnErrorWithinTheTimeOut) {
    ScopedEnvironment shape("FAKE_FFMPEG_MODE", "stall");
    FfmpegOptions options;
    // The expected error text below carries this same 200 ms.
    options.write_timeout = 200ms;
    const EncoderConfig full_hd{1920, 1080, 30, 8'000'000, 60, false};
    auto encoder = FfmpegEncoder::spawn(full_hd, Backend::X264, options);
    ASSERT_TRUE(encoder) << encoder.error().text;
    const int pid = encoder->process_id();
    // A 1080p picture is far larger than a pipe holds, so the write must wait, then give up.
    const std::vector<std::uint8_t> picture(1920 * 1080 * 3 / 2, 16);
    auto stalled = encoder->encode(picture, 0);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text, "ffmpeg input: no input taken for 200 ms");
    // The half-written picture has ruined the stream: the encoder stays failed.
    auto after = encoder->encode(picture, 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "ffmpeg closed");
    // Closing the input did not end a program that never reads it.
    EXPECT_TRUE(process_exists(pid));
    { FfmpegEncoder dropped = std::move(*encoder); }
    EXPECT_FALSE(process_exists(pid));  // dropping the encoder ended the stalled program
}

TEST_F(FakeFfmpeg, DeadProgramTurnsWritesIntoErrors) {
    ScopedEnvironment shape("FAKE_FFMPEG_MODE", "exit");
    auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    // The program's exit ends its output, which wakes the wait early; the wait returns false
    // because no unit came.
    EXPECT_FALSE(encoder->wait_for_output(kPatience));  // its output ends without a unit
    const auto picture = test_pictures::desktop_nv12(kWidth, kHeight, 0);
    auto result = encoder->encode(picture, 0);
    ASSERT_FALSE(result);  // and this process is still here: SIGPIPE is ignored
    // Writing to a pipe whose reader has gone fails with EPIPE, and its text becomes the error.
    EXPECT_EQ(result.error().text, "ffmpeg input: Broken pipe");
}

TEST_F(FakeFfmpeg, ProgramThatEndsEarlyStopsThePackets) {
    // The fake stops after writing three units, so the delimiter that would finish the third never
    // comes.
    ScopedEnvironment shape("FAKE_FFMPEG_MODE", "exit-after-3");
    auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
    ASSERT_TRUE(encoder) << encoder.error().text;
    auto packets = encode_pictures(*encoder, 3, 2);
    EXPECT_EQ(packets.size(), 2u);  // the third unit is lost with the stream
    // The output has ended, so this returns as soon as it is woken, with no unit.
    EXPECT_FALSE(encoder->wait_for_output(kPatience));
}

TEST_F(FakeFfmpeg, TraceGoesToStandardErrorOnlyWhenAsked) {
    const auto picture = test_pictures::desktop_nv12(kWidth, kHeight, 0);
    for (const bool trace : {false, true}) {
        // Setting the variable to an empty string still turns tracing on, because encode only
        // checks that the variable exists.
        ScopedEnvironment variable("TOVIMAR_TRACE", trace ? "" : nullptr);
        auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
        ASSERT_TRUE(encoder) << encoder.error().text;
        ::testing::internal::CaptureStderr();
        auto result = encoder->encode(picture, 0);
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error().text;
        // 115200 is one 320x240 NV12 picture.
        EXPECT_EQ(written, trace ? "[ffmpeg] writing 115200 bytes\n[ffmpeg] written\n" : "");
    }
}

TEST(FfmpegEncoderStart, MissingProgramIsAStartError) {
    // A path that cannot exist makes the start fail with ENOENT, whose text the error carries.
    ScopedEnvironment program("TOVIMAR_FFMPEG", "/nonexistent/tovimar/ffmpeg");
    auto encoder = FfmpegEncoder::spawn(small_config(), Backend::X264);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().text, "cannot start ffmpeg: No such file or directory");
    // display only adds the "encoder: " prefix to the exact text.
    EXPECT_EQ(encoder.error().display(), "encoder: cannot start ffmpeg: No such file or directory");
}

}  // namespace
}  // namespace tovimar
