/*
 * Turns the tool's argument list into a CastConfig, or into a message for the user that starts
 * with the flag at fault. parse_cast_flags walks the arguments once, left to right, and stops at
 * the first mistake. Receiver addresses go through parse_address, which splits at the last colon
 * and hands the host to parse_receiver_address. Numbers go through parse_u32. After the loop a
 * receiver and one capture source must both have been given, and the token file path is derived
 * from the final config folder, so --config-dir may appear anywhere in the line.
 */
#include "tools/cast/cast_flags.hpp"

#include "app/core/app_folders.hpp"
#include "core/link/receiver_address.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace tovimar::cast_tool {

// Printed by main after a flag error; the tests look for the words "process list" in it, so that
// warning must stay.
const char* const kUsage =
    "usage: tovimar-cast --receiver ADDR:PORT (--screen N | --window TEXT) [--id ID]\n"
    "                    [--fps N] [--bitrate BIT/S] [--audio]\n"
    "                    [--password-file FILE | --password-stdin | --password TEXT]\n"
    "                    [--codec auto|h264|h265] [--encoder auto|amf|nvenc|qsv|x264]\n"
    "                    [--seconds S] [--config-dir DIR] [--name NAME]\n"
    "The receiver's password is the first line of FILE or of standard input; --password TEXT\n"
    "shows it to every user of this computer in the process list.\n";

namespace {

// Accepts only text that from_chars consumes entirely as an unsigned 32-bit decimal: "60" gives
// 60, while "", "6x", "-1", " 6" and "4294967296" (out of range) all give nothing.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "127.0.0.1:5000", "[::1]:5000" or, with its interface, "[fe80::1%eth0]:5000". The error is what
// to tell about a zone that names no interface, and empty for anything else that is no ADDR:PORT.
Result<asio::ip::tcp::endpoint, std::string> parse_address(const std::string& text) {
    // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:5000" splits into
    // "[::1]" and "5000", and the unbracketed "fe80::1%3:9870" still splits just before the port.
    // A leading colon leaves no host and is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return unexpected(std::string());
    }
    std::string host = text.substr(0, colon);
    // Brackets are removed only as a pair around the whole host; a lone "[" stays and is left to
    // parse_receiver_address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::optional<std::uint32_t> port = parse_u32(text.substr(colon + 1));
    // Port 0 and anything above 65535 are refused before the cast to uint16_t, so 70000 cannot
    // wrap to 4464.
    if (!port || *port == 0 || *port > 65535) {
        return unexpected(std::string());
    }
    auto address = parse_receiver_address(host);
    if (!address) {
        // Only a bad zone (the part after "%") carries its own text up to the caller; every other
        // address fault leaves the error empty, so the caller shows the generic ADDR:PORT hint.
        return unexpected(address.error().fault == ReceiverAddressFault::BadZone
                              ? std::move(address).error().text
                              : std::string());
    }
    return asio::ip::tcp::endpoint(*address, static_cast<std::uint16_t>(*port));
}

// The desktop application's data folder, so that both share the identity and the paired
// receivers (the current folder when there is no home folder).
std::filesystem::path default_config_dir() {
    return app::app_data_folder_or_current();
}

// The first line of a password source, without its line end; nothing when there is no line.
std::optional<std::string> first_line(std::istream& input) {
    std::string line;
    // Empty input sets failbit and leaves line empty, giving nothing; a last line without a line
    // end still succeeds. Input of just "\n" gives an empty string, which callers treat as no
    // password.
    if (!std::getline(input, line) && line.empty()) {
        return std::nullopt;
    }
    // Only one trailing carriage return is dropped, so a Windows line end gives the same password;
    // any other blanks are kept.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string host_name() {
    // The buffer starts zeroed and gethostname may write one byte less than its size, so the last
    // byte stays a terminator even when a long name is cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        return name;
    }
    // Used as sender_name when the host name is empty or cannot be read; --name overrides it
    // either way.
    return "Computer";
}

}  // namespace

Result<CastConfig, std::string> parse_cast_flags(const std::vector<std::string>& args,
                                                 std::istream& standard_input) {
    // Defaults are set before the loop so each flag only overrides them; a flag given twice keeps
    // its last value, except the source and password flags, which refuse a second one.
    CastConfig config;
    config.sender_name = host_name();
    config.config_dir = default_config_dir();
    config.send_audio = false;
    // Record whether the required flags were seen; both are checked after the loop, and
    // have_source also refuses a second capture source.
    bool have_receiver = false;
    bool have_source = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // value advances i past the argument it returns, so the loop's ++i moves on to the next
        // flag. At the end of the list it returns nothing and leaves i alone, so a trailing
        // "--fps" reports its own missing value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        // A missing value and a non-number both give nothing, so "--fps" alone and "--fps x"
        // produce the same message.
        auto number = [&]() -> std::optional<std::uint32_t> {
            std::optional<std::string> text = value();
            return text ? parse_u32(*text) : std::nullopt;
        };
        // Each message names the flag as typed, for example "--fps: expected a frame rate from 1
        // to 240".
        auto bad = [&](const std::string& what) { return unexpected(flag + ": " + what); };

        if (flag == "--receiver") {
            const char* expected = "expected ADDR:PORT, for example 192.0.2.7:9870 or [::1]:9870";
            std::optional<std::string> text = value();
            if (!text) {
                return bad(expected);
            }
            auto address = parse_address(*text);
            if (!address) {
                // An empty error stands for any malformed address, so the example text is shown; a
                // non-empty one is the zone message from parse_address.
                return bad(address.error().empty() ? expected : address.error());
            }
            config.receiver_addr = *address;
            have_receiver = true;
        } else if (flag == "--id") {
            std::optional<std::string> id = value();
            if (!id || id->empty()) {
                return bad("expected the receiver's id");
            }
            config.receiver_id = *id;
        } else if (flag == "--screen") {
            std::optional<std::uint32_t> index = number();
            // When a source was already given, the duplicate message wins even if this value is
            // also bad.
            if (!index || have_source) {
                return bad(have_source ? "only one of --screen and --window"
                                       : "expected a monitor index (0 for the first)");
            }
            config.source = MonitorSource{*index};
            have_source = true;
        } else if (flag == "--window") {
            std::optional<std::string> title = value();
            // An empty title is accepted here, unlike an empty --id or --name.
            if (!title || have_source) {
                return bad(have_source ? "only one of --screen and --window"
                                       : "expected a part of the window's title");
            }
            config.source = WindowSource{*title};
            have_source = true;
        } else if (flag == "--fps") {
            std::optional<std::uint32_t> fps = number();
            // The range is 1 to 240 inclusive.
            if (!fps || *fps == 0 || *fps > 240) {
                return bad("expected a frame rate from 1 to 240");
            }
            config.fps = *fps;
        } else if (flag == "--bitrate") {
            std::optional<std::uint32_t> bitrate = number();
            if (!bitrate || *bitrate == 0) {
                return bad("expected a bitrate in bit/s above 0");
            }
            config.bitrate = *bitrate;
        } else if (flag == "--audio") {
            config.send_audio = true;
        } else if (flag == "--password" || flag == "--password-file" ||
                   flag == "--password-stdin") {
            // A second password flag of any kind is refused, whichever came first, because
            // config.password is already set.
            if (config.password) {
                return bad("only one of --password, --password-file and --password-stdin");
            }
            std::optional<std::string> password;
            if (flag == "--password") {
                password = value();
                if (!password) {
                    return bad("expected the receiver's password");
                }
            } else if (flag == "--password-file") {
                std::optional<std::string> path = value();
                if (!path || path->empty()) {
                    return bad("expected the file that holds the receiver's password");
                }
                std::ifstream file(*path);
                if (!file) {
                    // The message relies on errno as left by the failed open, as the test's "No
                    // such file or directory" shows.
                    return bad("cannot read " + *path + ": " + std::strerror(errno));
                }
                password = first_line(file);
                // A file whose first line is empty is refused even if later lines hold text.
                if (!password || password->empty()) {
                    return bad(*path + " holds no password");
                }
            } else {
                // Only the first line is consumed; main later reads pairing codes from the same
                // std::cin, so those come from the lines after it.
                password = first_line(standard_input);
                if (!password || password->empty()) {
                    return bad("no password on standard input");
                }
            }
            config.password = *password;
        } else if (flag == "--codec") {
            std::optional<std::string> codec = value();
            // Comparing the optional with a string literal is false when there was no value, so a
            // missing value falls through to the error.
            if (codec == "auto") {
                config.codec = CodecPreference::Automatic;
            } else if (codec == "h264") {
                config.codec = CodecPreference::H264Only;
            } else if (codec == "h265") {
                config.codec = CodecPreference::H265Preferred;
            } else {
                return bad("expected auto, h264 or h265");
            }
        } else if (flag == "--encoder") {
            std::optional<std::string> encoder = value();
            if (encoder == "auto") {
                // The encoder field holds a Backend as uint8_t, or kAutomaticEncoder for auto.
                config.encoder = kAutomaticEncoder;
            } else if (encoder == "amf") {
                config.encoder = static_cast<std::uint8_t>(Backend::Amf);
            } else if (encoder == "nvenc") {
                config.encoder = static_cast<std::uint8_t>(Backend::Nvenc);
            } else if (encoder == "qsv") {
                config.encoder = static_cast<std::uint8_t>(Backend::Qsv);
            } else if (encoder == "x264") {
                config.encoder = static_cast<std::uint8_t>(Backend::X264);
            } else {
                return bad("expected auto, amf, nvenc, qsv or x264");
            }
        } else if (flag == "--seconds") {
            std::optional<std::string> text = value();
            char* end = nullptr;
            // strtod accepts forms like "2.5" or "1e3". The checks need at least one character
            // parsed and nothing after it, a value above 0 (written as !(seconds > 0.0) so NaN is
            // refused too) and at most one week, 604800 seconds.
            double seconds = text ? std::strtod(text->c_str(), &end) : 0.0;
            if (!text || end == text->c_str() || *end != '\0' || !(seconds > 0.0) ||
                seconds > 7 * 24 * 3600.0) {
                return bad("expected a number of seconds above 0");
            }
            // The product is truncated toward zero: "2.5" gives 2500 ms and "0.0015" gives 1 ms.
            config.time_limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else if (flag == "--config-dir") {
            std::optional<std::string> dir = value();
            if (!dir || dir->empty()) {
                return bad("expected a folder");
            }
            config.config_dir = *dir;
        } else if (flag == "--name") {
            std::optional<std::string> name = value();
            if (!name || name->empty()) {
                return bad("expected the name to introduce this computer by");
            }
            config.sender_name = *name;
        } else {
            // Unlike the other messages, this one has no flag prefix; the flag itself is the
            // subject.
            return unexpected("unknown flag: " + flag);
        }
    }
    // These checks run only after every flag, so a flag error anywhere in the line is reported
    // before a missing --receiver or source.
    if (!have_receiver) {
        return unexpected(std::string("--receiver ADDR:PORT is required"));
    }
    if (!have_source) {
        return unexpected(std::string("one of --screen N and --window TEXT is required"));
    }
    // Where the system picks the source (Wayland's portal), the choice is remembered beside the
    // identity, as the desktop application remembers it in its own folder.
    config.share_token_file = config.config_dir / "screencast-token";
    return config;
}

}  // namespace tovimar::cast_tool
