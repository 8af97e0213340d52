// The tool's flags: what they set, and a clear message for each mistake.
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

#include "core/link/testing/temp_folder.hpp"
#include "tools/cast/cast_flags.hpp"

namespace tovimar::cast_tool {
namespace {

// Reads the flags with the given text as the program's standard input.
Result<CastConfig, std::string> parse(const std::vector<std::string>& args,
                                      const std::string& standard_input = "") {
    // Each call gets its own stream, so text one test puts on standard input cannot be left over
    // for another.
    std::istringstream input(standard_input);
    return parse_cast_flags(args, input);
}

// Covers every flag but --screen, --name and the other two password sources; --config-dir comes
// late, yet share_token_file still follows it.
TEST(CastFlags, ReadsAWholeCommandLine) {
    auto config =
        parse({"--receiver", "[::1]:9870", "--window",  "Notes",     "--id",    "tv",
               "--fps",      "60",         "--bitrate", "4000000",   "--audio", "--codec",
               "h264",       "--encoder",  "x264",      "--seconds", "2.5",     "--config-dir",
               "/tmp/x",     "--password", "pw"});
    // ASSERT stops the test on a parse error and prints its message, so the checks below never
    // read a failed result.
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->receiver_addr.port(), 9870);
    EXPECT_TRUE(config->receiver_addr.address().is_v6());
    EXPECT_EQ(config->source, CaptureSource(WindowSource{"Notes"}));
    EXPECT_EQ(config->receiver_id, "tv");
    EXPECT_EQ(config->fps, 60u);
    EXPECT_EQ(config->bitrate, 4'000'000u);
    EXPECT_TRUE(config->send_audio);
    EXPECT_EQ(config->codec, CodecPreference::H264Only);
    EXPECT_EQ(config->encoder, static_cast<std::uint8_t>(Backend::X264));
    // 2.5 seconds becomes 2500 ms through the multiplication by 1000 in the parser.
    EXPECT_EQ(config->time_limit, std::chrono::milliseconds(2500));
    EXPECT_EQ(config->config_dir, "/tmp/x");
    // The token file lies inside the folder given by --config-dir.
    EXPECT_EQ(config->share_token_file, "/tmp/x/screencast-token");
    EXPECT_EQ(config->password, "pw");
}

// A link-local receiver is reached through the interface named after its address.
TEST(CastFlags, ALinkLocalReceiverKeepsItsInterface) {
    // The test needs a loopback interface named "lo"; on a system without one the ASSERT fails
    // instead of testing nothing.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // A named zone in brackets and a numeric zone without them; the unbracketed form works because
    // the parser splits at the last colon.
    for (const std::string& receiver :
         {std::string("[fe80::1%lo]:9870"), "fe80::1%" + std::to_string(lo) + ":9870"}) {
        auto config = parse({"--receiver", receiver, "--screen", "0"});
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config->receiver_addr.port(), 9870);
        // Either spelling must resolve to the same scope id, the index of lo.
        EXPECT_EQ(config->receiver_addr.address().to_v6().scope_id(), lo) << receiver;
    }
}

TEST(CastFlags, EveryMistakeIsNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The parser stops at the first bad flag, so each case holds one mistake and its expected text
    // is exactly that flag's message, prefix included.
    const Case cases[] = {
        {{"--screen", "0"}, "--receiver ADDR:PORT is required"},
        {{"--receiver", "127.0.0.1:9870"}, "one of --screen N and --window TEXT is required"},
        {{"--receiver", "nowhere", "--screen", "0"},
         "--receiver: expected ADDR:PORT, for example 192.0.2.7:9870 or [::1]:9870"},
        {{"--receiver", "127.0.0.1:70000", "--screen", "0"},
         "--receiver: expected ADDR:PORT, for example 192.0.2.7:9870 or [::1]:9870"},
        {{"--receiver", "[::1%lo]:9870", "--screen", "0"},
         "--receiver: only a link-local IPv6 address (fe80::/10) names an interface after \"%\""},
        {{"--receiver", "[fe80::1%tv-nowhere9]:9870", "--screen", "0"},
         "--receiver: no network interface \"tv-nowhere9\" on this computer"},
        {{"--receiver", "127.0.0.1:1", "--screen", "x"},
         "--screen: expected a monitor index (0 for the first)"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--window", "a"},
         "--window: only one of --screen and --window"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--fps", "0"},
         "--fps: expected a frame rate from 1 to 240"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--bitrate", "0"},
         "--bitrate: expected a bitrate in bit/s above 0"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--seconds", "-1"},
         "--seconds: expected a number of seconds above 0"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--codec", "vp9"},
         "--codec: expected auto, h264 or h265"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--fps"},
         "--fps: expected a frame rate from 1 to 240"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--loud"}, "unknown flag: --loud"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--password-file", "/nonexistent/pw"},
         "--password-file: cannot read /nonexistent/pw: No such file or directory"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--password-stdin"},
         "--password-stdin: no password on standard input"},
        {{"--receiver", "127.0.0.1:1", "--screen", "0", "--password", "a", "--password-stdin"},
         "--password-stdin: only one of --password, --password-file and --password-stdin"},
    };
    // parse is called with the default empty standard input, which is what makes the
    // --password-stdin case fail.
    for (const Case& c : cases) {
        auto config = parse(c.args);
        // ASSERT_FALSE ends the test at the first case that parses, before error() is read on a
        // success.
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error(), c.message);
    }
}

// The password from a file or from standard input, so that it never shows in the process list:
// the first line, without its line end (also a Windows one); blanks inside and around it are kept.
TEST(CastFlags, ThePasswordComesFromAFileOrStandardInput) {
    testing::TempFolder folder;
    const auto file = folder.path() / "password";
    // A leading blank, an inner blank, a Windows line end and a second line check what first_line
    // keeps and drops.
    std::ofstream(file) << " s3cret pass\r\nsecond line\n";
    const std::vector<std::string> base = {"--receiver", "127.0.0.1:1", "--screen", "0"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };

    auto from_file = parse(with({"--password-file", file.string()}));
    ASSERT_TRUE(from_file.has_value()) << from_file.error();
    EXPECT_EQ(from_file->password, " s3cret pass");

    // Of two lines on standard input, only the first is taken.
    auto from_input = parse(with({"--password-stdin"}), "typed pass\n123456\n");
    ASSERT_TRUE(from_input.has_value()) << from_input.error();
    EXPECT_EQ(from_input->password, "typed pass");

    // Input that ends without a line end still yields its text.
    auto without_line_end = parse(with({"--password-stdin"}), "last");
    ASSERT_TRUE(without_line_end.has_value()) << without_line_end.error();
    EXPECT_EQ(without_line_end->password, "last");

    // A file holding only a line end gives an empty first line, which the parser treats as no
    // password.
    std::ofstream(file, std::ios::trunc) << "\n";
    auto empty = parse(with({"--password-file", file.string()}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "--password-file: " + file.string() + " holds no password");

    // The usage text must keep warning that --password shows in the process list.
    EXPECT_NE(std::string(kUsage).find("process list"), std::string::npos);
}

}  // namespace
}  // namespace tovimar::cast_tool
