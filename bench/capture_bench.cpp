// What capturing the screen costs on X11: one 1920x1080 read of the screen through MIT-SHM (and,
// for comparison, through plain XGetImage), one read of a 1280x720 window through Composite, and
// the CPU share of a whole capture (the engine's settings: pointer drawn, DAMAGE-driven, rate
// capped) on a still screen and on a screen whose whole content moves at 120 pictures a second.
// Every case runs on an Xvfb of its own, so nothing else draws.
//
// Run: capture_bench   (about half a minute)
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_display.hpp"
#include "core/capture/x11/x11_image_reader.hpp"
#include "core/capture/x11/x11_platform.hpp"
// After the headers above: Xcomposite pulls in Xlib macros.
#include <X11/extensions/Xcomposite.h>

namespace {

using namespace std::chrono_literals;
using tovimar::xtest::PrivateXServer;
using tovimar::xtest::TestWindow;

// How long each CPU-share case watches the capture.
constexpr auto kWatchTime = 3s;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void screen_read(benchmark::State& state, bool shared_memory) {
    auto server = PrivateXServer::start("1920x1080x24");
    if (!server) {
        state.SkipWithError("could not start Xvfb");
        return;
    }
    auto display = tovimar::XDisplay::open(server->name());
    if (!display) {
        state.SkipWithError(display.error().display().c_str());
        return;
    }
    Display* x = display->get();
    tovimar::ImageReader reader(x, shared_memory);
    for (auto _ : state) {
        auto rows =
            reader.read(display->root(), DefaultVisual(x, 0), DefaultDepth(x, 0), 0, 0, 1920, 1080);
        if (!rows) {
            state.SkipWithError(rows.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows->data[0]);
    }
    state.SetLabel(reader.using_shm() ? "MIT-SHM" : "XGetImage");
}

void BM_ScreenRead1080p_Shm(benchmark::State& state) {
    screen_read(state, true);
}
void BM_ScreenRead1080p_GetImage(benchmark::State& state) {
    screen_read(state, false);
}

void BM_WindowRead720p_Composite(benchmark::State& state) {
    auto server = PrivateXServer::start("1920x1080x24");
    auto window = server ? TestWindow::open(server->name(),
                                            {"--title", "bench", "--geometry", "1280x720+100+100"})
                         : nullptr;
    auto display = tovimar::XDisplay::open(server ? server->name() : std::string());
    if (!window || !display) {
        state.SkipWithError("could not start Xvfb and a window");
        return;
    }
    Display* x = display->get();
    XCompositeRedirectWindow(x, window->id(), CompositeRedirectAutomatic);
    const Pixmap pixmap = XCompositeNameWindowPixmap(x, window->id());
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, window->id(), &attributes);
    tovimar::ImageReader reader(x);
    for (auto _ : state) {
        auto rows = reader.read(pixmap, attributes.visual, attributes.depth, 0, 0, 1280, 720);
        if (!rows) {
            state.SkipWithError(rows.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows->data[0]);
    }
}

// The capture thread's CPU share while it captures the whole 1920x1080 screen.
void capture_share(benchmark::State& state, bool moving, bool draw_cursor = true) {
    auto server = PrivateXServer::start("1920x1080x24");
    if (!server) {
        state.SkipWithError("could not start Xvfb");
        return;
    }
    std::unique_ptr<TestWindow> animation;
    if (moving) {
        animation = TestWindow::open(server->name(), {"--title", "moving", "--geometry",
                                                      "1920x1080+0+0", "--animate", "120"});
        if (!animation) {
            state.SkipWithError("could not start the moving window");
            return;
        }
    }
    tovimar::X11CaptureOptions options;
    options.display_name = server->name();
    tovimar::X11CapturePlatform platform(options);
    for (auto _ : state) {
        std::atomic<long> pictures{0};
        tovimar::CaptureFlagsSlot slot;
        slot.flags = tovimar::CaptureFlags{[&pictures](const tovimar::FrameView&) {
                                               ++pictures;
                                               return true;
                                           },
                                           std::make_shared<std::atomic<bool>>(false),
                                           std::make_shared<std::atomic<bool>>(false),
                                           std::chrono::steady_clock::now(), nullptr};
        tovimar::CaptureSettings settings;
        settings.draw_cursor = draw_cursor;
        auto capture = platform.start_capture(tovimar::MonitorSource{0}, slot, settings);
        if (!capture) {
            state.SkipWithError(capture.error().display().c_str());
            return;
        }
        std::this_thread::sleep_for(500ms);  // past the first picture
        const long pictures_before = pictures.load();
        const double cpu_before = process_cpu_seconds();
        std::this_thread::sleep_for(kWatchTime);
        const double cpu = process_cpu_seconds() - cpu_before;
        const long delivered = pictures.load() - pictures_before;
        (*capture)->stop();
        const double seconds = std::chrono::duration<double>(kWatchTime).count();
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / seconds;
        state.counters["pictures_per_s"] = double(delivered) / seconds;
    }
}

void BM_CaptureThread_StillScreen(benchmark::State& state) {
    capture_share(state, false);
}
void BM_CaptureThread_MovingScreen(benchmark::State& state) {
    capture_share(state, true);
}
// Without the pointer there is nothing to look at between DAMAGE events: the difference to the
// still screen above is the cost of the pointer check.
void BM_CaptureThread_StillScreenWithoutPointer(benchmark::State& state) {
    capture_share(state, false, false);
}

}  // namespace

// Reads are timed on the wall clock: most of their work is the X server's, not this process's.
BENCHMARK(BM_ScreenRead1080p_Shm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenRead1080p_GetImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRead720p_Composite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureThread_StillScreen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureThread_MovingScreen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureThread_StillScreenWithoutPointer)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
