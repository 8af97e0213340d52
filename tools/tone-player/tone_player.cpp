// tone-player: plays a sine tone through PulseAudio until it is killed, for the sound capture
// tests.
//
//   tone-player --frequency HZ [--title TEXT] [--from-child] [--delay-ms N] [--seconds N]
//               [--server ADDRESS]
//
// --title opens an X window with that title (WM_NAME, _NET_WM_NAME and _NET_WM_PID set), so that a
// test can find the tone's process through its window. --from-child plays from a child process
// while this process only holds the window, so a test can check that a window's sound includes the
// sound of its process's descendants. --delay-ms waits before the tone starts (a stream that starts
// after the capture). --seconds ends the tone by itself (default 120) so a forgotten player never
// lingers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;       // the rate the capture records at: no resampling
constexpr std::uint32_t kChunkFrames = 480;  // 10 ms per write
constexpr float kAmplitude = 0.3f;           // loud enough to measure, two tones never clip

struct Options {
    double frequency = 0;
    std::optional<std::string> title;
    bool from_child = false;
    int delay_ms = 0;
    int seconds = 120;
    std::optional<std::string> server;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--frequency" && has_value) {
            options.frequency = std::atof(argv[++i]);
        } else if (arg == "--title" && has_value) {
            options.title = argv[++i];
        } else if (arg == "--from-child") {
            options.from_child = true;
        } else if (arg == "--delay-ms" && has_value) {
            options.delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--server" && has_value) {
            options.server = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    if (options.frequency <= 0 || options.seconds <= 0) {
        return std::nullopt;
    }
    return options;
}

Display* open_window(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "tone-player: cannot open the X display\n");
        return nullptr;
    }
    const int screen = DefaultScreen(display);
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 160, 120, 0,
                            BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, title.c_str());
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    const long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XSync(display, False);
    return display;
}

// Plays until `seconds` have passed (or the process is killed); false when PulseAudio refused.
bool play(const Options& options) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, kRate, 2};
    int error = 0;
    const char* server = options.server ? options.server->c_str() : nullptr;
    pa_simple* stream = pa_simple_new(server, "tone-player", PA_STREAM_PLAYBACK, nullptr, "tone",
                                      &sample_format, nullptr, nullptr, &error);
    if (stream == nullptr) {
        std::fprintf(stderr, "tone-player: %s\n", pa_strerror(error));
        return false;
    }
    std::vector<float> chunk(kChunkFrames * 2);
    const std::uint64_t total_frames = static_cast<std::uint64_t>(options.seconds) * kRate;
    for (std::uint64_t frame = 0; frame < total_frames;) {
        for (std::uint32_t i = 0; i < kChunkFrames; ++i, ++frame) {
            const double phase =
                2.0 * std::numbers::pi * options.frequency * static_cast<double>(frame) / kRate;
            chunk[2 * i] = chunk[2 * i + 1] = kAmplitude * static_cast<float>(std::sin(phase));
        }
        if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "tone-player: %s\n", pa_strerror(error));
            pa_simple_free(stream);
            return false;
        }
    }
    pa_simple_free(stream);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: tone-player --frequency HZ [--title TEXT] [--from-child] "
                     "[--delay-ms N] [--seconds N] [--server ADDRESS]\n");
        return 2;
    }
    Display* display = nullptr;
    if (options->title) {
        display = open_window(*options->title);
        if (display == nullptr) {
            return 1;
        }
    }
    if (!options->from_child) {
        const bool played = play(*options);
        if (display != nullptr) {
            XCloseDisplay(display);
        }
        return played ? 0 : 1;
    }

    // Hold the window here and play from a child; end the child when we are told to end.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("tone-player: fork");
        return 1;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
        _exit(play(*options) ? 0 : 1);
    }
    const timespec limit{options->seconds, 0};
    sigtimedwait(&ending, nullptr, &limit);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    if (display != nullptr) {
        XCloseDisplay(display);
    }
    return 0;
}
