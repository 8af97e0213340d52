// Captures of real windows and screens: colours, covering windows, changes and their pace,
// closing, stopping and resizing. Window captures run on the shared test display (each test owns
// its windows); screen captures run on an X server of the test's own, where nothing else draws.
#include <gtest/gtest.h>
// X11 after gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include <X11/Xlib.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using xtest::PrivateXServer;
using xtest::TestWindow;
using xtest::unique_title;

#define REQUIRE_DISPLAY()                                                          \
    const std::optional<std::string> display = xtest::shared_display();            \
    if (!display) {                                                                \
        GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (Xvfb)"; \
    }

struct Pixel {
    std::uint8_t blue, green, red;
    bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& pixel) {
    return out << "B=" << int(pixel.blue) << " G=" << int(pixel.green) << " R=" << int(pixel.red);
}

// What a capture delivered: every picture's size and time, and a copy of the last one.
class Pictures {
  public:
    FrameSink sink(int accept = -1) {
        return [this, accept](const FrameView& frame) {
            std::lock_guard lock(mutex_);
            times_.push_back(frame.elapsed);
            hand_overs_.push_back(frame.timing.read_ended);
            sizes_.emplace_back(frame.width, frame.height);
            row_pitch_ = frame.row_pitch;
            last_.assign(frame.data, frame.data + frame.len);
            changed_.notify_all();
            return accept < 0 || static_cast<int>(times_.size()) < accept;
        };
    }

    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
    }

    bool wait_for_size(std::uint32_t width, std::uint32_t height,
                       std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return !sizes_.empty() && sizes_.back() == std::make_pair(width, height);
        });
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }

    std::vector<std::chrono::nanoseconds> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

    // When the capture handed each picture over (the end of its read, as the picture tells).
    std::vector<std::chrono::steady_clock::time_point> hand_overs() const {
        std::lock_guard lock(mutex_);
        return hand_overs_;
    }

    std::pair<std::uint32_t, std::uint32_t> last_size() const {
        std::lock_guard lock(mutex_);
        return sizes_.back();
    }

    Pixel at(std::uint32_t x, std::uint32_t y) const {
        std::lock_guard lock(mutex_);
        const std::uint8_t* pixel = &last_[y * row_pitch_ + x * 4];
        return Pixel{pixel[0], pixel[1], pixel[2]};
    }

    // True when every pixel of the last picture has this colour.
    bool all(Pixel colour) const {
        const auto [width, height] = last_size();
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                if (!(at(x, y) == colour)) {
                    return false;
                }
            }
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> times_;
    std::vector<std::chrono::steady_clock::time_point> hand_overs_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
    std::vector<std::uint8_t> last_;
    std::uint32_t row_pitch_ = 0;
};

// One capture with its flags, as the cast engine holds it.
struct CaptureRun {
    SharedFlag closed = std::make_shared<std::atomic<bool>>(false);
    SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
    Pictures pictures;
    // When set, every picture holds it, as the engine's mailbox does until its encoder takes the
    // picture; the test releases it.
    std::shared_ptr<SinkReadiness> readiness;
    // When set, the capture is told of a frame limiter as the engine's: after each picture, the
    // next is taken only three quarters of this interval after that picture's hand-over started.
    std::chrono::nanoseconds limiter_interval{0};
    std::unique_ptr<RunningCapture> capture;

    Result<void, CaptureError> start(CapturePlatform& platform, const CaptureSource& source,
                                     CaptureSettings settings = {}, int accept = -1) {
        CaptureFlagsSlot slot;
        FrameSink sink = pictures.sink(accept);
        if (readiness) {
            sink = [sink = std::move(sink), readiness = readiness](const FrameView& frame) {
                readiness->hold();
                return sink(frame);
            };
        }
        if (limiter_interval > 0ns) {
            if (!readiness) {
                readiness = std::make_shared<SinkReadiness>();
            }
            sink = [sink = std::move(sink), readiness = readiness,
                    least = limiter_interval - limiter_interval / 4](const FrameView& frame) {
                readiness->take_from(frame.timing.read_ended + least);
                return sink(frame);
            };
        }
        slot.flags = CaptureFlags{std::move(sink), closed, stop, std::chrono::steady_clock::now(),
                                  readiness};
        auto started = platform.start_capture(source, slot, settings);
        if (!started) {
            return unexpected(started.error());
        }
        capture = std::move(*started);
        return {};
    }

    bool wait_for_stop(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return stop->load();
    }
};

const Pixel kRed{0, 0, 255};
const Pixel kGreen{0, 255, 0};

CaptureSettings without_cursor() {
    CaptureSettings settings;
    settings.draw_cursor = false;  // other tests may move the shared display's pointer
    return settings;
}

TEST(X11WindowCapture, RedWindowReadsRedAlsoWhenHalfCovered) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("red");
    auto red = TestWindow::open(
        *display, {"--title", title, "--color", "ff0000", "--geometry", "160x120+40+40"});
    ASSERT_TRUE(red);
    X11CapturePlatform platform;
    for (const bool shared_memory : {true, false}) {
        X11CaptureOptions options;
        options.use_shm = shared_memory;  // false: the plain XGetImage reads of remote displays
        X11CapturePlatform reader(options);
        CaptureRun run;
        ASSERT_TRUE(run.start(reader, WindowSource{title}, without_cursor()));
        ASSERT_TRUE(run.pictures.wait_for_count(1));
        EXPECT_EQ(run.pictures.last_size(), std::make_pair(160u, 120u));
        EXPECT_TRUE(run.pictures.all(kRed)) << run.pictures.at(0, 0) << " shm " << shared_memory;
    }
    auto cover = TestWindow::open(*display, {"--title", unique_title("cover"), "--color", "00ff00",
                                             "--geometry", "160x120+120+40"});
    ASSERT_TRUE(cover);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    EXPECT_TRUE(run.pictures.all(kRed)) << run.pictures.at(150, 60);
}

TEST(X11WindowCapture, ColourChangeGivesANewPicture) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("change");
    auto window = TestWindow::open(*display, {"--title", title, "--color", "ff0000"});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    ASSERT_TRUE(window->command("color 00ff00"));
    ASSERT_TRUE(run.pictures.wait_for_count(2));
    EXPECT_TRUE(run.pictures.all(kGreen)) << run.pictures.at(0, 0);
}

// While the encoder has not taken the last picture, nothing is read: the changes wait. Once it is
// taken, the newest content is read and handed over at once, even though the window has stood
// still since (nothing else would bring the change), and only that one: the ones between are
// never read.
TEST(X11WindowCapture, ChangesWhileTheEncoderIsBusyAreReadOnceItTakesThePicture) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("busy");
    auto window = TestWindow::open(*display, {"--title", title, "--color", "ff0000"});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;
    CaptureRun run;
    run.readiness = std::make_shared<SinkReadiness>();
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    ASSERT_TRUE(window->command("color 00ff00"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(window->command("color 0000ff"));
    std::this_thread::sleep_for(300ms);  // the window stands still
    EXPECT_EQ(run.pictures.count(), 1u) << "read while the encoder had not taken the last picture";

    const auto released = std::chrono::steady_clock::now();
    run.readiness->release();
    ASSERT_TRUE(run.pictures.wait_for_count(2)) << "the change kept while busy was lost";
    EXPECT_TRUE(run.pictures.all(Pixel{255, 0, 0})) << run.pictures.at(0, 0);
    EXPECT_GE(run.pictures.hand_overs().back(), released);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.pictures.count(), 2u);

    // Free again: a change goes out as before.
    run.readiness->release();
    ASSERT_TRUE(window->command("color 00ff00"));
    ASSERT_TRUE(run.pictures.wait_for_count(3));
    EXPECT_TRUE(run.pictures.all(kGreen)) << run.pictures.at(0, 0);
}

TEST(X11WindowCapture, RepaintingTheSameContentGivesNoPicture) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("repaint");
    auto window = TestWindow::open(*display, {"--title", title, "--repaint", "100"});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run.pictures.count(), 1u);
}

TEST(X11WindowCapture, MovingContentIsCappedAtTheRate) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("moving");
    auto window = TestWindow::open(*display, {"--title", title, "--animate", "200"});
    ASSERT_TRUE(window);
    struct Case {
        std::uint32_t cap_hz;  // 0: the product's own cap (the monitor's refresh, 60 unknown)
        std::chrono::nanoseconds frame_interval;  // the cast's, and its limiter's; 0: none
        // Three quarters of the refresh period or of the frame interval, whichever is longer.
        std::chrono::nanoseconds least_distance;
    };
    for (const Case test : {Case{20, 0ns, 37'500us}, Case{0, 0ns, 1'000'000'000ns / 80},
                            Case{0, 50ms, 37'500us}, Case{20, 20ms, 37'500us}}) {
        X11CaptureOptions options;
        options.max_rate_hz = test.cap_hz;
        X11CapturePlatform platform(options);
        CaptureSettings settings = without_cursor();
        settings.frame_interval = test.frame_interval;
        CaptureRun run;
        run.limiter_interval = test.frame_interval;
        ASSERT_TRUE(run.start(platform, WindowSource{title}, settings));
        std::this_thread::sleep_for(1s);
        run.capture->stop();
        const auto times = run.pictures.times();
        ASSERT_GE(times.size(), 3u) << "moving content must give pictures";
        // The cap holds between the starts of two screen reads; a picture is handed over after
        // its read, whose length varies with the machine's load, so the rate is checked over the
        // whole second (one picture of slack) rather than gap by gap.
        const auto span = times.back() - times.front();
        EXPECT_LE(times.size() - 1, static_cast<std::size_t>(span / test.least_distance) + 1)
            << times.size() << " pictures in " << span.count() << " ns";
        // The cast's frame limiter counts from each hand-over: a picture handed over sooner than
        // it takes the next would be refused there, and lost.
        const auto limiter_distance = test.frame_interval - test.frame_interval / 4;
        const auto hand_overs = run.pictures.hand_overs();
        for (std::size_t i = 1; i < hand_overs.size(); ++i) {
            EXPECT_GE(hand_overs[i] - hand_overs[i - 1], limiter_distance) << "picture " << i;
        }
    }
}

// Captures the window `title` for 3 s, each hand-over taking `hand_over`, and expects nearly
// every picture it drew to be read.
void expect_read_picture_for_picture(const std::string& title,
                                     std::chrono::milliseconds hand_over) {
    X11CaptureOptions options;
    options.max_rate_hz = 10;
    X11CapturePlatform platform(options);

    std::mutex mutex;
    std::vector<int> bars;  // the bar's position in each picture; -1 when it shows none
    bool ordered = true;    // every picture's moments come in their order
    SharedFlag closed = std::make_shared<std::atomic<bool>>(false);
    SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
    CaptureFlagsSlot slot;
    FrameSink sink = [&](const FrameView& frame) {
        int bar = -1;
        for (std::uint32_t x = 0; x < frame.width && bar < 0; ++x) {
            const std::uint8_t* pixel = frame.data + x * 4;
            if (pixel[0] == 255 && pixel[2] == 0) {
                bar = static_cast<int>(x);
            }
        }
        const FrameTiming& timing = frame.timing;
        std::this_thread::sleep_for(hand_over);
        std::lock_guard lock(mutex);
        ordered = ordered && timing.change_seen <= timing.read_started &&
                  timing.read_started <= timing.read_ended &&
                  timing.read_ended <= std::chrono::steady_clock::now();
        bars.push_back(bar);
        return true;
    };
    slot.flags = CaptureFlags{sink, closed, stop, std::chrono::steady_clock::now(), nullptr};
    auto capture = platform.start_capture(WindowSource{title}, slot, without_cursor());
    ASSERT_TRUE(capture);
    std::this_thread::sleep_for(3s);
    (*capture)->stop();

    std::lock_guard lock(mutex);
    EXPECT_TRUE(ordered);
    std::vector<int> shown;
    for (const int bar : bars) {
        if (bar >= 0 && (shown.empty() || bar > shown.back())) {
            shown.push_back(bar);
        }
    }
    ASSERT_GE(shown.size(), 10u) << "the bar must move";
    const int drawn = (shown.back() - shown.front()) / 4 + 1;
    // A 10 Hz grid would read at most 10 of every 12 pictures; a least distance counted from the
    // end of each 30 ms hand-over, one picture in 105 ms: 8 of every 10.
    EXPECT_GE(static_cast<double>(shown.size()), 0.9 * drawn)
        << shown.size() << " of " << drawn << " pictures read";
}

// A program drawing a little faster than the refresh the cap is drawn from (its own clock runs
// fast) is still read picture for picture: the cap leaves it slack rather than holding it to a
// grid of its own, which would lose one picture in every few. So is it when each hand-over takes
// long (a slow machine converting the picture inside it): the least distance runs from the start
// of one hand-over to the start of the next, and the time a hand-over takes does not push the next
// picture later. The window moves a bar 4 pixels per picture, so each captured picture tells which
// of the drawn pictures it shows.
TEST(X11WindowCapture, ContentDrawnAtAboutTheRefreshIsReadPictureForPicture) {
    REQUIRE_DISPLAY();
    for (const std::chrono::milliseconds hand_over : {0ms, 30ms}) {
        SCOPED_TRACE(testing::Message() << "hand-overs of " << hand_over.count() << " ms");
        const std::string title = unique_title("refresh");
        // 12 pictures a second (every 83 ms) against a 10 Hz refresh (a least distance of 75 ms).
        auto window = TestWindow::open(
            *display, {"--title", title, "--animate", "12", "--geometry", "800x8+0+0"});
        ASSERT_TRUE(window);
        expect_read_picture_for_picture(title, hand_over);
    }
}

TEST(X11WindowCapture, ResizedWindowComesAtItsNewSize) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("resize");
    auto window = TestWindow::open(*display, {"--title", title, "--geometry", "100x80+10+10"});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_size(100, 80));
    ASSERT_TRUE(window->command("resize 220 140"));
    ASSERT_TRUE(run.pictures.wait_for_size(220, 140));
    EXPECT_TRUE(run.pictures.all(kRed));
}

TEST(X11WindowCapture, DestroyedWindowIsClosedButAStopIsNot) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("closing");
    auto window = TestWindow::open(*display, {"--title", title});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;

    CaptureRun stopped;
    ASSERT_TRUE(stopped.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(stopped.pictures.wait_for_count(1));
    stopped.capture->stop();
    EXPECT_TRUE(stopped.capture->ended());
    EXPECT_FALSE(stopped.closed->load());
    EXPECT_FALSE(stopped.capture->failure());

    CaptureRun closed;
    ASSERT_TRUE(closed.start(platform, WindowSource{title}, without_cursor()));
    ASSERT_TRUE(closed.pictures.wait_for_count(1));
    ASSERT_TRUE(window->command("destroy"));
    ASSERT_TRUE(closed.wait_for_stop());
    EXPECT_TRUE(closed.closed->load());
}

TEST(X11WindowCapture, SinkThatRefusesEndsAfterTheFirstPicture) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("probe");
    auto window = TestWindow::open(*display, {"--title", title, "--animate", "100"});
    ASSERT_TRUE(window);
    X11CapturePlatform platform;
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{title}, without_cursor(), 1));
    ASSERT_TRUE(run.wait_for_stop());
    for (int i = 0; i < 200 && !run.capture->ended(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(run.capture->ended());
    EXPECT_EQ(run.pictures.count(), 1u);
    EXPECT_FALSE(run.closed->load());
}

// A picture the frame limiter does not take (its instant moved later while the picture was read)
// leaves its change wanted: the capture reads it again from the instant the limiter then tells,
// though nothing changes any more, and the change counts from its first sighting. So for a change
// of the window's content (compared again against the picture last handed over) and for a
// pointer that only moved over it (drawn again where it now is).
TEST(X11WindowCapture, AChangeTheLimiterDoesNotTakeIsReadAgainFromItsInstant) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("640x480x24");
    ASSERT_TRUE(server);
    auto window = TestWindow::open(server->name(), {"--title", "not taken", "--color", "ff0000",
                                                    "--geometry", "200x200+100+100"});
    ASSERT_TRUE(window);
    Display* pointer = XOpenDisplay(server->name().c_str());
    ASSERT_NE(pointer, nullptr);
    const auto warp = [&](int x, int y) {
        XWarpPointer(pointer, None, DefaultRootWindow(pointer), 0, 0, 0, 0, x, y);
        XSync(pointer, False);
        return true;
    };
    struct Case {
        const char* change;
        bool draw_cursor;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"content", false, [&] { return window->command("color 00ff00"); }},
        {"pointer", true, [&] { return warp(250, 250); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.change);
        ASSERT_TRUE(warp(150, 150));
        X11CaptureOptions options;
        options.display_name = server->name();
        X11CapturePlatform platform(options);
        struct Seen {
            FrameTiming timing;
            std::vector<std::uint8_t> pixels;
        };
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Seen> seen;
        std::chrono::steady_clock::time_point told{};
        auto limiter = std::make_shared<SinkReadiness>();
        CaptureFlagsSlot slot;
        slot.flags = CaptureFlags{
            [&](const FrameView& frame) -> SinkAnswer {
                std::lock_guard lock(mutex);
                seen.push_back({frame.timing, {frame.data, frame.data + frame.len}});
                changed.notify_all();
                if (seen.size() != 2) {
                    return SinkAnswer::Taken;
                }
                told = std::chrono::steady_clock::now() + 60ms;
                limiter->take_from(told);
                return SinkAnswer::NotTaken;
            },
            std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
            std::chrono::steady_clock::now(), limiter};
        CaptureSettings settings;
        settings.draw_cursor = test.draw_cursor;
        auto capture = platform.start_capture(WindowSource{"not taken"}, slot, settings);
        ASSERT_TRUE(capture);
        const auto wait_for = [&](std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
        };
        ASSERT_TRUE(wait_for(1));
        ASSERT_TRUE(test.make());
        ASSERT_TRUE(wait_for(3)) << "the change the limiter did not take was lost";
        std::this_thread::sleep_for(300ms);
        (*capture)->stop();
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.size(), 3u) << "one more read, then nothing";
        EXPECT_NE(seen[1].pixels, seen[0].pixels);
        EXPECT_EQ(seen[2].pixels, seen[1].pixels);
        EXPECT_EQ(seen[2].timing.change_seen, seen[1].timing.change_seen);
        EXPECT_GE(seen[2].timing.read_started, told);
    }
    XCloseDisplay(pointer);
}

TEST(X11WindowCapture, MinimisedWindowGivesPicturesOnceRestored) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24", true);
    ASSERT_TRUE(server) << "could not start a private Xvfb with jwm";
    auto window = TestWindow::open(server->name(), {"--title", "minimised", "--color", "ff0000",
                                                    "--geometry", "120x90+50+50"});
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->command("iconify"));
    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    // The window manager minimises asynchronously; the capture starts once it has.
    Display* x = XOpenDisplay(server->name().c_str());
    ASSERT_NE(x, nullptr);
    XWindowAttributes attributes{};
    for (int i = 0; i < 500; ++i) {
        XGetWindowAttributes(x, window->id(), &attributes);
        if (attributes.map_state == IsUnmapped) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(x);
    ASSERT_EQ(attributes.map_state, IsUnmapped);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{"minimised"}, without_cursor()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.pictures.count(), 0u) << "a minimised window shows nothing";
    ASSERT_TRUE(window->command("map"));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    EXPECT_TRUE(run.pictures.all(kRed)) << run.pictures.at(0, 0);
}

TEST(X11Capture, SourcesThatDoNotResolveAndEmptiedSlots) {
    REQUIRE_DISPLAY();
    X11CapturePlatform platform;
    CaptureRun run;
    auto monitor = run.start(platform, MonitorSource{99});
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error().display(), "not found: monitor 99");
    const std::string title = unique_title("nowhere");
    auto window = run.start(platform, WindowSource{title});
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().display(), "not found: window containing \"" + title + "\"");

    CaptureFlagsSlot empty;
    auto missing = platform.start_capture(MonitorSource{0}, empty, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "capture failed: capture flags missing");
}

TEST(X11ScreenCapture, StillScreenGivesOnePictureThenNone) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server);
    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{0}));  // the engine's settings: pointer drawn
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    EXPECT_EQ(run.pictures.last_size(), std::make_pair(1280u, 720u));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run.pictures.count(), 1u);
}

// The capture of a server of the test's own, with its product settings.
X11CapturePlatform capture_of(const PrivateXServer& server) {
    X11CaptureOptions options;
    options.display_name = server.name();
    return X11CapturePlatform(options);
}

// A small square moving 60 times a second: reads go on all the time.
std::unique_ptr<TestWindow> moving_square(const PrivateXServer& server) {
    return TestWindow::open(server.name(),
                            {"--title", "moving", "--animate", "60", "--geometry", "64x64+10+10"});
}

// The screen changes size under a running capture, as when the user picks another resolution: the
// capture goes on and hands over pictures of the new size, showing what is there, and the monitor
// list tells the new size. Both ways a display tool may change it are taken: at once with the
// server held, and step by step with a moment in which no monitor is lit and the screen already
// has its new size. Animated content keeps reads going meanwhile.
TEST(X11ScreenCapture, ScreenThatChangesSizeIsFollowedLargerAndSmaller) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1600x900x24");
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->set_screen_size(1280, 720));
    auto corner = TestWindow::open(server->name(), {"--title", "corner", "--color", "ff0000",
                                                    "--geometry", "100x60+1420+800"});
    auto moving = moving_square(*server);
    ASSERT_TRUE(corner && moving);
    X11CapturePlatform platform = capture_of(*server);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{0}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_size(1280, 720));

    const auto failure = [&run] {
        return run.capture->failure() ? run.capture->failure()->display() : std::string();
    };
    for (const auto dark : {std::optional<std::chrono::milliseconds>(), std::optional(300ms)}) {
        SCOPED_TRACE(dark ? "step by step" : "at once");
        ASSERT_TRUE(server->set_screen_size(1600, 900, dark));
        ASSERT_TRUE(run.pictures.wait_for_size(1600, 900)) << "none of the larger " << failure();
        EXPECT_EQ(run.pictures.at(1450, 830), kRed) << "the corner shown only on the larger screen";
        ASSERT_TRUE(server->set_screen_size(800, 600, dark));
        ASSERT_TRUE(run.pictures.wait_for_size(800, 600)) << "none of the smaller " << failure();
        EXPECT_FALSE(run.capture->ended());
    }
    EXPECT_FALSE(run.capture->failure()) << failure();
    EXPECT_FALSE(run.closed->load());
    const std::size_t before = run.pictures.count();
    EXPECT_TRUE(run.pictures.wait_for_count(before + 2)) << "the capture stopped reading";
    EXPECT_EQ(run.pictures.last_size(), std::make_pair(800u, 600u));
    EXPECT_EQ(*platform.list_monitors(), std::vector<std::string>{"0: 800x600 @ 60 Hz"});
}

// A virtual monitor keeps its rectangle when the screen shrinks under it, as some servers keep an
// output's monitor at its old size for a while: the capture reads the part that lies on the
// screen, and all of it again once the screen is large enough.
TEST(X11ScreenCapture, MonitorBeyondAScreenThatShrankIsReadWhereItLiesOnIt) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "whole", "1280/0x720/0+0+0", "none"}));
    auto moving = moving_square(*server);
    ASSERT_TRUE(moving);
    X11CapturePlatform platform = capture_of(*server);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{0}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_size(1280, 720));
    ASSERT_TRUE(server->set_screen_size(800, 600));
    EXPECT_TRUE(run.pictures.wait_for_size(800, 600));
    ASSERT_TRUE(server->set_screen_size(1280, 720));
    EXPECT_TRUE(run.pictures.wait_for_size(1280, 720));
    EXPECT_FALSE(run.capture->ended());
    EXPECT_FALSE(run.closed->load());
}

// A capture follows the monitor it began on, not its place in the list: when a monitor listed
// before it goes away, the capture stays on its own; when its own goes away, it is closed.
TEST(X11ScreenCapture, MonitorIsFollowedByItsNameNotItsPlace) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server && server->split_into_halves());
    auto green = TestWindow::open(
        server->name(), {"--title", "green", "--color", "00ff00", "--geometry", "100x100+700+100"});
    ASSERT_TRUE(green);
    X11CapturePlatform platform = capture_of(*server);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{1}, without_cursor()));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    ASSERT_EQ(run.pictures.at(110, 150), kGreen);

    // "left" goes: "right" is listed first now, and the whole screen's own monitor after it.
    ASSERT_TRUE(server->run({"xrandr", "--delmonitor", "left"}));
    ASSERT_EQ(*platform.list_monitors(),
              (std::vector<std::string>{"0: 640x720 @ 0 Hz", "1: 1280x720 @ 0 Hz"}));
    ASSERT_TRUE(green->command("color ff0000"));
    ASSERT_TRUE(run.pictures.wait_for_count(2));
    EXPECT_EQ(run.pictures.last_size(), std::make_pair(640u, 720u));
    EXPECT_EQ(run.pictures.at(110, 150), kRed);
    EXPECT_FALSE(run.closed->load());

    ASSERT_TRUE(server->run({"xrandr", "--delmonitor", "right"}));
    ASSERT_TRUE(run.wait_for_stop());
    EXPECT_TRUE(run.closed->load());
}

TEST(X11ScreenCapture, ScreenShowsWindowsAndThePointer) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "left", "640/0x720/0+0+0", "screen"}));
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "right", "640/0x720/0+640+0", "none"}));
    auto red = TestWindow::open(
        server->name(), {"--title", "red", "--color", "ff0000", "--geometry", "100x100+700+100"});
    ASSERT_TRUE(red);
    Display* pointer = XOpenDisplay(server->name().c_str());
    ASSERT_NE(pointer, nullptr);
    XWarpPointer(pointer, None, DefaultRootWindow(pointer), 0, 0, 0, 0, 1000, 500);
    XSync(pointer, False);

    X11CaptureOptions options;
    options.display_name = server->name();
    options.cursor_poll = 5ms;
    options.pointer_rest = 20ms;
    options.resting_cursor_poll = 10ms;
    X11CapturePlatform platform(options);
    CaptureRun plain;
    ASSERT_TRUE(plain.start(platform, MonitorSource{1}, without_cursor()));
    ASSERT_TRUE(plain.pictures.wait_for_count(1));
    EXPECT_EQ(plain.pictures.last_size(), std::make_pair(640u, 720u));
    EXPECT_EQ(plain.pictures.at(110, 150), kRed);  // the window at x 700 is at 60 on monitor 1
    EXPECT_EQ(plain.pictures.at(200, 150), plain.pictures.at(20, 20)) << "background";
    EXPECT_NE(plain.pictures.at(200, 150), kRed);

    CaptureRun with_pointer;
    ASSERT_TRUE(with_pointer.start(platform, MonitorSource{1}));
    ASSERT_TRUE(with_pointer.pictures.wait_for_count(1));
    bool pointer_drawn = false;
    for (std::uint32_t y = 490; y < 520; ++y) {
        for (std::uint32_t x = 350; x < 380; ++x) {
            pointer_drawn =
                pointer_drawn || !(with_pointer.pictures.at(x, y) == plain.pictures.at(x, y));
        }
    }
    EXPECT_TRUE(pointer_drawn) << "no pointer near (360, 500) of monitor 1";

    // Moving the pointer over the screen is a change of the picture, also after it rested.
    std::this_thread::sleep_for(100ms);
    XWarpPointer(pointer, None, DefaultRootWindow(pointer), 0, 0, 0, 0, 900, 300);
    XSync(pointer, False);
    EXPECT_TRUE(with_pointer.pictures.wait_for_count(2));
    XCloseDisplay(pointer);
}

// The pointer is drawn into the pictures handed over, never into the copy the next read is compared
// with: a program repainting the same content under a resting pointer gives no new picture.
TEST(X11WindowCapture, RepaintingUnderARestingPointerGivesNoPicture) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("640x480x24");
    ASSERT_TRUE(server);
    auto window = TestWindow::open(server->name(), {"--title", "repaint", "--repaint", "100",
                                                    "--geometry", "200x200+100+100"});
    ASSERT_TRUE(window);
    Display* pointer = XOpenDisplay(server->name().c_str());
    ASSERT_NE(pointer, nullptr);
    XWarpPointer(pointer, None, DefaultRootWindow(pointer), 0, 0, 0, 0, 200, 200);
    XSync(pointer, False);

    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, WindowSource{"repaint"}));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    EXPECT_NE(run.pictures.at(100, 100), run.pictures.at(10, 10)) << "the pointer is drawn";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run.pictures.count(), 1u);
    XCloseDisplay(pointer);
}

TEST(X11ScreenCapture, LostDisplayEndsTheCaptureWithAnError) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("640x480x24");
    ASSERT_TRUE(server);
    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{0}));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    server.reset();  // the X server goes away under the running capture
    for (int i = 0; i < 1000 && !run.capture->ended(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(run.capture->ended());
    ASSERT_TRUE(run.capture->failure());
    EXPECT_EQ(run.capture->failure()->display(),
              "capture failed: An X11 call failed: lost the connection to the X display");
    EXPECT_FALSE(run.stop->load());
    EXPECT_FALSE(run.closed->load());
}

TEST(X11ScreenCapture, RemovedMonitorIsClosed) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "left", "640/0x720/0+0+0", "screen"}));
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "right", "640/0x720/0+640+0", "none"}));
    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    CaptureRun run;
    ASSERT_TRUE(run.start(platform, MonitorSource{1}));
    ASSERT_TRUE(run.pictures.wait_for_count(1));
    ASSERT_TRUE(server->run({"xrandr", "--delmonitor", "right"}));
    ASSERT_TRUE(run.wait_for_stop());
    EXPECT_TRUE(run.closed->load());
}

}  // namespace
}  // namespace tovimar
