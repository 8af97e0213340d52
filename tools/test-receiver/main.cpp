// tovimar-test-receiver: a receiver double on the command line, for trying a sender by hand.
//
// It listens on 127.0.0.1 (or the given port), admits senders in the chosen pairing mode, prints
// what it receives (one line per event, and a count of frames every second) and can save the video
// as a raw .h264 file that any player opens.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tools/test-receiver/test_receiver.hpp"

#ifdef TOVIMAR_TEST_RECEIVER_ANNOUNCE
#include "tools/announce/receiver_announcer.hpp"
#endif

namespace {

// How often the frame counts are printed.
constexpr std::chrono::seconds kReportInterval{1};

// Written only by the signal handler and read by the report loop; volatile sig_atomic_t makes that
// write well defined from a handler.
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

// The receiver's own key lives with the user's data, so that it stays the same from one start to
// the next (a sender pins it) wherever the program is started from.
std::string default_key_folder() {
    // Only an absolute path is used; an empty or relative XDG_DATA_HOME falls through to HOME, and
    // with neither the folder is taken relative to the working directory.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return std::string(data) + "/tovimar-test-receiver";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/share/tovimar-test-receiver";
    }
    return "tovimar-test-receiver-key";
}

// A port number from 0 to 65535, or nothing.
std::optional<std::uint16_t> parse_port(const char* text) {
    char* end = nullptr;
    // Cleared first so an overflow reported by strtoul through errno is seen.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Rejects empty text, trailing characters, a leading minus (which strtoul would otherwise wrap
    // to a huge value) and anything above 65535: "8080" passes, "80x", "-1" and "70000" do not.
    if (errno != 0 || end == text || *end != '\0' || *text == '-' || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void usage() {
    std::cerr << "usage: tovimar-test-receiver [--port N] [--name NAME] [--id ID]\n"
                 "         [--pair open|ask|pin] [--password TEXT] [--no-audio]\n"
                 "         [--key-folder DIR] [--save FILE.h264] [--announce]\n"
                 "         [--listen ADDRESS]\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovimar::test_receiver;
    Options options;
    // Stays 0 unless --port is given; the port printed later comes from receiver.port(), not from
    // this value.
    std::uint16_t port = 0;
    bool announce = false;
    options.key_folder = default_key_folder();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and falls through to usage
        // with status 2.
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            const auto parsed = parse_port(argv[++i]);
            if (!parsed) {
                std::cerr << "tovimar-test-receiver: --port takes a number from 0 to 65535\n";
                return 2;
            }
            port = *parsed;
        } else if (arg == "--name" && has_value) {
            options.name = argv[++i];
        } else if (arg == "--id" && has_value) {
            options.id = argv[++i];
        } else if (arg == "--pair" && has_value) {
            const std::string mode = argv[++i];
            // Any mode other than "ask" or "pin", misspelled ones included, becomes Open.
            options.pair = mode == "ask"   ? PairMode::Ask
                           : mode == "pin" ? PairMode::Pin
                                           : PairMode::Open;
        } else if (arg == "--password" && has_value) {
            options.password = argv[++i];
        } else if (arg == "--no-audio") {
            options.accept_audio = false;
        } else if (arg == "--key-folder" && has_value) {
            options.key_folder = argv[++i];
        } else if (arg == "--listen" && has_value) {
            // An address of a private network a test built (never a real network's).
            asio::error_code bad;
            options.listen_address = asio::ip::make_address(argv[++i], bad);
            if (bad) {
                std::cerr << "tovimar-test-receiver: --listen takes an IP address\n";
                return 2;
            }
        } else if (arg == "--announce") {
            announce = true;
        } else if (arg == "--save" && has_value) {
            options.save_video = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // endl flushes each line, so a reader on a pipe sees each event as it happens.
    options.on_line = [](const std::string& line) { std::cout << line << std::endl; };

    // The handlers only set the flag, so the loop ends after its current sleep and the receiver is
    // destroyed normally on leaving the try block.
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
    try {
        TestReceiver receiver(options, port);
        std::cout << "listening on " << options.listen_address.to_string() << ":" << receiver.port()
                  << std::endl;
#ifdef TOVIMAR_TEST_RECEIVER_ANNOUNCE
        std::unique_ptr<tovimar::ReceiverAnnouncer> announcer;
        if (announce) {
            tovimar::ReceiverAnnouncement announcement;
            announcement.instance_label = options.name;
            announcement.port = receiver.port();
            announcement.id = options.id;
            announcement.name = options.name;
            announcement.pair = options.pair == PairMode::Ask   ? "ask"
                                : options.pair == PairMode::Pin ? "pin"
                                                                : "open";
            // Only whether a password is set is announced, as "1" or "0", never its text.
            announcement.pw = options.password ? "1" : "0";
            announcement.model = "tovimar-test-receiver";
            announcement.app = "0.0.0";
            auto started = tovimar::ReceiverAnnouncer::start(announcement);
            if (started) {
                // Held until the try block ends, so the announcement lasts as long as the receiver
                // serves.
                announcer = std::move(started).value();
                std::cout << "announced as " << options.name << std::endl;
            } else {
                // A failed announcement is reported, but the receiver keeps running unannounced.
                std::cerr << "tovimar-test-receiver: not announced: " << started.error() << "\n";
            }
        }
#else
        if (announce) {
            std::cerr << "tovimar-test-receiver: built without announcing\n";
        }
#endif
        // Totals already reported; each line shows only the growth since the last one, so totals
        // of 30 then 90 video units print "video 30", then "video 60".
        std::size_t video = 0, audio = 0;
        while (!stop_requested) {
            std::this_thread::sleep_for(kReportInterval);
            const auto seen = receiver.observations();
            // A second with no new video or audio prints nothing, even if more pictures were
            // decoded.
            if (seen.video.size() != video || seen.audio.size() != audio) {
                std::cout << "video " << seen.video.size() - video << " audio "
                          << seen.audio.size() - audio << " pictures " << seen.decoded_pictures;
                if (seen.last_picture) {
                    std::cout << " " << seen.last_picture->width << "x"
                              << seen.last_picture->height;
                }
                std::cout << std::endl;
                video = seen.video.size();
                audio = seen.audio.size();
            }
        }
    } catch (const std::exception& failure) {
        // Any exception from starting or running the receiver ends the program with status 1.
        std::cerr << "tovimar-test-receiver: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
