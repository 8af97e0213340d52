// The portal layer on a real Wayland session (scripts/lib/wayland.sh, started by the Wayland
// stage): sway showing the moving window of known colours, PipeWire, and xdg-desktop-portal with
// the wlroots backend, whose output chooser logs every selection it runs
// (TOVIMAR_WAYLAND_CHOOSER_LOG), declines while TOVIMAR_WAYLAND_CHOOSER_DECLINE exists and waits
// while TOVIMAR_WAYLAND_CHOOSER_HOLD exists. The tests that stop the portal or its backend
// (TOVIMAR_WAYLAND_SERVICE) start it again before they end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/portal/portal_platform.hpp"
#include "core/capture/portal/share_token_file.hpp"
#include "core/capture/source_lists.hpp"
#include "core/capture/testing/wayland_session.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::chooser_runs;
using testing::session_variable;

// Generous bounds so a loaded machine never fails a test; they only keep a fault from hanging.
constexpr auto kCaptureBound = 30s;

struct Rgb {
    int red, green, blue;
};

// Where the session puts the colour window (480x360 at 760,320 on a 1280x720 output), the middle of
// each of its blocks, and the desktop's background beside it.
struct Spot {
    const char* name;
    std::uint32_t x, y;
    Rgb colour;
};
constexpr std::array<Spot, 5> kSpots = {{
    {"red block", 880, 395, {220, 40, 40}},
    {"green block", 1120, 395, {40, 190, 60}},
    {"blue block", 880, 545, {40, 70, 220}},
    {"yellow block", 1120, 545, {230, 210, 40}},
    {"background", 200, 200, {0x30, 0x30, 0x30}},
}};

// Stops or starts the portal ("portal") or its backend ("portal-wlr") of the session.
void service(const char* action, const char* name) {
    const std::string command =
        "\"" + session_variable("TOVIMAR_WAYLAND_SERVICE") + "\" " + action + " " + name;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While it lives, the system's dialog stays open as a person who has not answered yet leaves it.
class HeldDialog {
  public:
    HeldDialog() : file_(session_variable("TOVIMAR_WAYLAND_CHOOSER_HOLD")) { std::ofstream{file_}; }
    ~HeldDialog() { release(); }
    HeldDialog(const HeldDialog&) = delete;
    HeldDialog& operator=(const HeldDialog&) = delete;

    // True once a selection waits in the dialog.
    bool wait_until_asked() const {
        const auto deadline = std::chrono::steady_clock::now() + kCaptureBound;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (std::filesystem::file_size(file_, error) > 0 && !error) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The person answers (as TOVIMAR_WAYLAND_CHOOSER_DECLINE says).
    void release() const { std::filesystem::remove(file_); }

  private:
    std::filesystem::path file_;
};

// One capture's outcome.
struct Captured {
    int pictures = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgb> spots;  // the colours at kSpots in the last picture
    std::vector<std::chrono::steady_clock::time_point> hand_overs;
    bool closed = false;
    bool stopped = false;
    std::optional<CaptureError> failure;
};

class PortalSession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (session_variable("WAYLAND_DISPLAY").empty() ||
            session_variable("TOVIMAR_WAYLAND_CHOOSER_LOG").empty()) {
            GTEST_FAIL() << "needs the headless Wayland session of scripts/lib/wayland.sh";
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "portal-session-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        token_file_ = folder_ / "screencast-token";
    }
    void TearDown() override {
        std::filesystem::remove(session_variable("TOVIMAR_WAYLAND_CHOOSER_DECLINE"));
        std::filesystem::remove(session_variable("TOVIMAR_WAYLAND_CHOOSER_HOLD"));
        std::filesystem::remove_all(folder_);
    }

    // A capture under way: what its sink saw so far, and the capture.
    struct Run {
        std::shared_ptr<Captured> state = std::make_shared<Captured>();
        std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::unique_ptr<RunningCapture> running;
        std::optional<CaptureError> start_failure;

        int pictures() const {
            std::lock_guard lock(*mutex);
            return state->pictures;
        }
        bool over() const { return !running || stop->load() || running->ended(); }
    };

    // The cast's frame limiter as a capture hears of it: after each picture it takes, the next
    // only from three quarters of `frame_interval` after that picture's hand-over started.
    static void tell_limiter(SinkReadiness& readiness, const FrameView& frame,
                             std::chrono::nanoseconds frame_interval) {
        readiness.take_from(frame.timing.read_ended + (frame_interval - frame_interval / 4));
    }

    // Starts a capture whose sink says stop after `wanted` pictures. `frame_interval` is the
    // cast's: the sink then takes pictures as the cast's frame limiter does.
    Run begin(bool choose_again, int wanted, std::chrono::nanoseconds frame_interval = 0ns) {
        Run run;
        CaptureFlagsSlot slot;
        auto readiness = frame_interval > 0ns ? std::make_shared<SinkReadiness>() : nullptr;
        slot.flags = CaptureFlags{
            [state = run.state, mutex = run.mutex, wanted, readiness,
             frame_interval](const FrameView& frame) {
                if (readiness) {
                    tell_limiter(*readiness, frame, frame_interval);
                }
                std::lock_guard lock(*mutex);
                state->pictures += 1;
                state->hand_overs.push_back(frame.timing.read_ended);
                state->width = frame.width;
                state->height = frame.height;
                state->spots.clear();
                for (const Spot& spot : kSpots) {
                    if (spot.x >= frame.width || spot.y >= frame.height) {
                        state->spots.push_back({-1, -1, -1});
                        continue;
                    }
                    const std::uint8_t* pixel = frame.data + std::size_t{frame.row_pitch} * spot.y +
                                                std::size_t{spot.x} * 4;
                    state->spots.push_back({pixel[2], pixel[1], pixel[0]});
                }
                return state->pictures < wanted;
            },
            run.closed, run.stop, std::chrono::steady_clock::now(), readiness};
        CaptureSettings settings;
        settings.share_token_file = token_file_;
        settings.frame_interval = frame_interval;
        MonitorSource source;
        source.choose_again = choose_again;
        auto running = platform_.start_capture(source, slot, settings);
        if (!running) {
            run.start_failure = running.error();
        } else {
            run.running = std::move(*running);
        }
        return run;
    }

    // Stops the capture (if it still runs) and tells what it did.
    static Captured finish(Run& run) {
        if (!run.running) {
            Captured failed;
            failed.failure = run.start_failure;
            return failed;
        }
        run.running->stop();
        std::lock_guard lock(*run.mutex);
        Captured result = *run.state;
        result.closed = run.closed->load();
        result.stopped = run.stop->load();
        result.failure = run.running->failure();
        return result;
    }

    // Captures until `wanted` pictures arrived (then the sink says stop), the capture ends, or
    // `after_first` (run once the first picture is in) ends the sharing. `frame_interval` is the
    // cast's (none by default).
    Captured capture(bool choose_again, int wanted = 3,
                     const std::function<void()>& after_first = nullptr,
                     std::chrono::nanoseconds frame_interval = 0ns) {
        Run run = begin(choose_again, wanted, frame_interval);
        const auto deadline = std::chrono::steady_clock::now() + kCaptureBound;
        bool ended_sharing = false;
        while (std::chrono::steady_clock::now() < deadline && !run.over()) {
            if (after_first && !ended_sharing && run.pictures() > 0) {
                after_first();
                ended_sharing = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return finish(run);
    }

    static void expect_known_colours(const Captured& captured) {
        ASSERT_EQ(captured.spots.size(), kSpots.size());
        for (std::size_t i = 0; i < kSpots.size(); ++i) {
            const Rgb& seen = captured.spots[i];
            const Rgb& want = kSpots[i].colour;
            EXPECT_NEAR(seen.red, want.red, 8) << kSpots[i].name;
            EXPECT_NEAR(seen.green, want.green, 8) << kSpots[i].name;
            EXPECT_NEAR(seen.blue, want.blue, 8) << kSpots[i].name;
        }
    }

    // A capture with the remembered choice: the known colours, and no dialog.
    void expect_capture_without_dialog() {
        const int runs_before = chooser_runs();
        Captured captured = capture(false);
        ASSERT_FALSE(captured.failure) << captured.failure->display();
        EXPECT_EQ(captured.pictures, 3);
        expect_known_colours(captured);
        EXPECT_EQ(chooser_runs(), runs_before) << "the remembered choice needs no dialog";
    }

    PortalCapturePlatform platform_;
    std::filesystem::path folder_;
    std::filesystem::path token_file_;
};

TEST_F(PortalSession, TheSessionTakesThePortalLayerWhereTheSystemPicksTheSource) {
    ASSERT_TRUE(session_variable("TOVIMAR_CAPTURE").empty());
    EXPECT_TRUE(system_picker());
    auto monitors = list_monitors();
    auto windows = list_windows();
    ASSERT_TRUE(monitors);
    ASSERT_TRUE(windows);
    EXPECT_TRUE(monitors->empty());
    EXPECT_TRUE(windows->empty());
    EXPECT_EQ(find_window_process(""), std::nullopt);
}

TEST_F(PortalSession, ACaptureShowsWhatTheCompositorShowsAndRemembersTheChoice) {
    const int runs_before = chooser_runs();
    Captured captured = capture(false);
    ASSERT_FALSE(captured.failure) << captured.failure->display();
    ASSERT_EQ(captured.pictures, 3);
    EXPECT_TRUE(captured.stopped);
    EXPECT_FALSE(captured.closed);
    EXPECT_EQ(captured.width, 1280u);
    EXPECT_EQ(captured.height, 720u);
    expect_known_colours(captured);
    EXPECT_EQ(chooser_runs(), runs_before + 1) << "no token yet: the person chooses";

    // The permission is remembered for the next capture, readable by this user only.
    ASSERT_TRUE(read_share_token(token_file_));
    struct stat info {};
    ASSERT_EQ(stat(token_file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The window moves at the display's pace, far faster than a cast of 5 pictures a second takes
// them: each picture is held until the frame limiter takes the next, three quarters of the cast's
// interval after the start of the last hand-over (the newest one wins).
TEST_F(PortalSession, PicturesAreHandedOverNoSoonerThanTheCastTakesThem) {
    Captured captured = capture(false, 6, nullptr, 200ms);
    ASSERT_FALSE(captured.failure) << captured.failure->display();
    ASSERT_EQ(captured.pictures, 6);
    for (std::size_t i = 1; i < captured.hand_overs.size(); ++i) {
        EXPECT_GE(captured.hand_overs[i] - captured.hand_overs[i - 1], 150ms) << "picture " << i;
    }
    expect_known_colours(captured);
}

// Each hand-over takes 60 ms here (a slow machine converting the picture inside it). The frame
// limiter counts from the start of one hand-over to the start of the next, so the time a hand-over
// takes does not push the next picture later: with the window always moving, pictures are handed
// over about 150 ms apart, not 210.
TEST_F(PortalSession, ASlowHandOverDoesNotPushTheNextPictureLater) {
    constexpr int kWanted = 7;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> hand_overs;
    CaptureFlagsSlot slot;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto limiter = std::make_shared<SinkReadiness>();
    slot.flags = CaptureFlags{[&](const FrameView& frame) {
                                  tell_limiter(*limiter, frame, 200ms);
                                  std::this_thread::sleep_for(60ms);
                                  std::lock_guard lock(mutex);
                                  hand_overs.push_back(frame.timing.read_ended);
                                  changed.notify_all();
                                  return hand_overs.size() < kWanted;
                              },
                              std::make_shared<std::atomic<bool>>(false), stop,
                              std::chrono::steady_clock::now(), limiter};
    CaptureSettings settings;
    settings.share_token_file = token_file_;
    settings.frame_interval = 200ms;
    auto running = platform_.start_capture(MonitorSource{}, slot, settings);
    ASSERT_TRUE(running) << running.error().display();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kCaptureBound, [&] { return hand_overs.size() >= kWanted; });
    }
    (*running)->stop();
    ASSERT_EQ(hand_overs.size(), std::size_t{kWanted}) << "the capture must go on";
    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t i = 2; i < hand_overs.size(); ++i) {  // the first gap may wait for the window
        gaps.push_back(hand_overs[i] - hand_overs[i - 1]);
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), 150ms);
    EXPECT_LT(gaps[gaps.size() / 2], 190ms) << "the median gap";
}

// While the encoder has not taken the last picture, the newest one the compositor sends is held,
// not handed over: the window moves all the while, and nothing comes. The output then stands
// still, so the compositor sends nothing more; once the encoder takes the picture, the held one
// (the last the window drew) is handed over at once.
TEST_F(PortalSession, APictureHeldWhileTheEncoderIsBusyGoesOnceItIsFreeOnAStillOutput) {
    auto readiness = std::make_shared<SinkReadiness>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> hand_overs;
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{[&](const FrameView& frame) {
                                  readiness->hold();  // as the engine's mailbox does
                                  std::lock_guard lock(mutex);
                                  hand_overs.push_back(frame.timing.read_ended);
                                  changed.notify_all();
                                  return true;
                              },
                              std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(false),
                              std::chrono::steady_clock::now(), readiness};
    CaptureSettings settings;
    settings.share_token_file = token_file_;
    auto running = platform_.start_capture(MonitorSource{}, slot, settings);
    ASSERT_TRUE(running) << running.error().display();
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return hand_overs.size();
    };
    const auto wait_for_count = [&](std::size_t wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kCaptureBound, [&] { return hand_overs.size() >= wanted; });
    };
    ASSERT_TRUE(wait_for_count(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 1u) << "handed over while the encoder had not taken the last picture";

    const std::filesystem::path still =
        std::filesystem::path(session_variable("TOVIMAR_WAYLAND_DIR")) / "colour-window.still";
    std::ofstream(still) << "still\n";
    std::this_thread::sleep_for(300ms);  // the last moving frame is shown and sent
    const auto released = std::chrono::steady_clock::now();
    readiness->release();
    const bool delivered = wait_for_count(2);
    std::filesystem::remove(still);
    (*running)->stop();
    ASSERT_TRUE(delivered) << "the held picture was lost";
    std::lock_guard lock(mutex);
    EXPECT_GE(hand_overs.back(), released);
}

TEST_F(PortalSession, TheNextCaptureUsesTheTokenWithoutAsking) {
    ASSERT_FALSE(capture(false).failure);
    const std::optional<std::string> first = read_share_token(token_file_);
    ASSERT_TRUE(first);

    expect_capture_without_dialog();
    // The token the start gave back (the same one here; other portals give a new one each time).
    EXPECT_TRUE(read_share_token(token_file_));
}

TEST_F(PortalSession, ChoosingAgainLeavesTheTokenOut) {
    ASSERT_FALSE(capture(false).failure);
    const int runs_before = chooser_runs();
    Captured chosen = capture(true);
    ASSERT_FALSE(chosen.failure) << chosen.failure->display();
    EXPECT_EQ(chosen.pictures, 3);
    EXPECT_EQ(chooser_runs(), runs_before + 1);
    EXPECT_TRUE(read_share_token(token_file_));
}

// The compositor is asked for no more than four times the cast's pictures: for a cast of 5 a
// second (one each 150 ms at the least), the stream it shares settles on at most 20 a second (this
// one on a variable rate whose fastest is 20), where a fast screen would otherwise have every
// refresh copied for nothing.
TEST_F(PortalSession, TheCompositorIsAskedForNoMorePicturesThanTheCastTakes) {
    Run run = begin(false, 1000000, 200ms);
    ASSERT_TRUE(run.running) << run.start_failure->display();
    const auto deadline = std::chrono::steady_clock::now() + kCaptureBound;
    while (run.pictures() < 2 && !run.over() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The settled format of the shared stream (not the ranges offered), as PipeWire shows it.
    const int capped = std::system(
        "pw-dump | grep -Eq '\"(maxFramerate|framerate)\": *\\{ *\"num\": *20, *\"denom\": *1 "
        "*\\}'");
    Captured result = finish(run);
    ASSERT_FALSE(result.failure) << result.failure->display();
    EXPECT_GE(result.pictures, 2);
    EXPECT_EQ(capped, 0) << "the shared stream did not settle on the offered rate";
}

TEST_F(PortalSession, ATokenThePortalDoesNotKnowFallsBackToASelection) {
    for (const char* token :
         {"1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "not-a-token-at-all", "%%%''\"\\;--"}) {
        ASSERT_TRUE(write_share_token(token_file_, token));
        const int runs_before = chooser_runs();
        Captured captured = capture(false);
        ASSERT_FALSE(captured.failure) << token << ": " << captured.failure->display();
        EXPECT_EQ(captured.pictures, 3) << token;
        EXPECT_EQ(chooser_runs(), runs_before + 1) << token;
        const std::optional<std::string> renewed = read_share_token(token_file_);
        ASSERT_TRUE(renewed) << token;
        EXPECT_NE(*renewed, token);
    }
}

TEST_F(PortalSession, ADeclinedSelectionIsAFailureWithAClearText) {
    { std::ofstream(session_variable("TOVIMAR_WAYLAND_CHOOSER_DECLINE")) << "decline\n"; }
    Captured captured = capture(false);
    ASSERT_TRUE(captured.failure);
    EXPECT_EQ(captured.failure->kind(), CaptureError::Kind::Failed);
    EXPECT_EQ(captured.pictures, 0);
    EXPECT_FALSE(captured.closed);
    EXPECT_NE(captured.failure->text().find("system's"), std::string::npos)
        << captured.failure->display();
    std::printf("declined: %s\n", captured.failure->display().c_str());
    EXPECT_FALSE(std::filesystem::exists(token_file_));
}

// A token the portal does not know, or finds malformed, leads to the dialog; the person declining
// it forgets nothing: only a new token replaces the file.
TEST_F(PortalSession, ADeclinedSelectionKeepsTheTokenFile) {
    { std::ofstream(session_variable("TOVIMAR_WAYLAND_CHOOSER_DECLINE")) << "decline\n"; }
    for (const char* token : {"1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "not-a-token-at-all"}) {
        ASSERT_TRUE(write_share_token(token_file_, token));
        const std::optional<std::string> before = file_bytes(token_file_);
        const int runs_before = chooser_runs();
        Captured captured = capture(false);
        ASSERT_TRUE(captured.failure) << token;
        EXPECT_EQ(chooser_runs(), runs_before + 1) << token;
        EXPECT_EQ(file_bytes(token_file_), before) << token;
    }
}

// The shared stream goes away as when the person stops sharing from the system's indicator: the
// compositor's side of it (the portal backend's video node) is destroyed.
void end_the_shared_stream() {
    const int status = std::system(
        "id=$(pw-cli ls Node | awk '/^\\tid /{id=$2} /media.class = \"Video\\/Source\"/{print id}' "
        "| tr -d , | head -n1); [ -n \"$id\" ] && pw-cli destroy \"$id\" >/dev/null");
    EXPECT_EQ(status, 0) << "no shared video node to end";
}

TEST_F(PortalSession, TheStreamsEndIsTheSourceGoingAway) {
    Captured captured = capture(false, 1000000, &end_the_shared_stream);
    EXPECT_GE(captured.pictures, 1);
    EXPECT_TRUE(captured.closed) << "the end of the sharing is the source going away";
    EXPECT_TRUE(captured.stopped);
    EXPECT_FALSE(captured.failure) << captured.failure->display();

    // The portal goes on sharing for the next capture.
    Captured next = capture(false);
    ASSERT_FALSE(next.failure) << next.failure->display();
    EXPECT_EQ(next.pictures, 3);
}

// A failure is no reason to forget what the person chose: the portal's backend down, the next
// cast fails and the token file stays as it was; once the backend is back, no dialog is needed.
TEST_F(PortalSession, TheRememberedChoiceSurvivesABackendThatIsDown) {
    ASSERT_FALSE(capture(false).failure);
    const std::optional<std::string> remembered = file_bytes(token_file_);
    ASSERT_TRUE(remembered);

    service("stop", "portal-wlr");
    Captured down = capture(false);
    service("start", "portal-wlr");
    ASSERT_TRUE(down.failure) << "a cast without the portal's backend";
    std::printf("backend down: %s\n", down.failure->display().c_str());
    EXPECT_EQ(down.pictures, 0);
    EXPECT_EQ(file_bytes(token_file_), remembered) << "the token file is kept byte for byte";

    expect_capture_without_dialog();
}

// The portal ends while its dialog waits for the person: the capture ends at once, with a text
// that says so, instead of waiting for an answer that never comes.
TEST_F(PortalSession, ThePortalGoingAwayDuringTheDialogEndsTheCaptureWithAClearText) {
    HeldDialog dialog;
    Run run = begin(false, 3);
    ASSERT_TRUE(run.running) << run.start_failure->display();
    ASSERT_TRUE(dialog.wait_until_asked()) << "no dialog";

    service("stop", "portal");
    const auto gone_at = std::chrono::steady_clock::now();
    while (!run.running->ended() && std::chrono::steady_clock::now() - gone_at < 10s) {
        std::this_thread::sleep_for(20ms);
    }
    const bool ended = run.running->ended();
    const auto took = std::chrono::steady_clock::now() - gone_at;
    Captured result = finish(run);
    dialog.release();
    service("start", "portal");

    EXPECT_TRUE(ended) << "the capture still waits for a portal that is gone";
    ASSERT_TRUE(result.failure);
    std::printf("portal gone: %s (after %lld ms)\n", result.failure->display().c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(result.failure->kind(), CaptureError::Kind::Failed);
    EXPECT_NE(result.failure->text().find("portal went away"), std::string::npos)
        << result.failure->display();
    EXPECT_EQ(result.pictures, 0);
    EXPECT_FALSE(result.closed);

    // The portal that came back shares again.
    Captured next = capture(false);
    ASSERT_FALSE(next.failure) << next.failure->display();
    EXPECT_EQ(next.pictures, 3);
}

// A cast stopped while the dialog waits ends at once: the dialog and the session are closed
// without waiting for the portal to confirm (a portal busy with the person answers late).
TEST_F(PortalSession, AStopDuringTheDialogEndsAtOnce) {
    HeldDialog dialog;
    Run run = begin(false, 3);
    ASSERT_TRUE(run.running) << run.start_failure->display();
    ASSERT_TRUE(dialog.wait_until_asked()) << "no dialog";

    const auto stop_at = std::chrono::steady_clock::now();
    run.running->stop();
    const auto took = std::chrono::steady_clock::now() - stop_at;
    Captured result = finish(run);
    dialog.release();

    std::printf("stop in the dialog took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // About a second is the goal; a bound well above it, far below a waited-out D-Bus timeout.
    EXPECT_LT(took, 3s) << "the stop waited for the portal";
    EXPECT_FALSE(result.failure) << result.failure->display();
    EXPECT_EQ(result.pictures, 0);
    EXPECT_FALSE(result.closed);
    EXPECT_FALSE(std::filesystem::exists(token_file_));

    // The portal goes on sharing for the next capture.
    Captured next = capture(false);
    ASSERT_FALSE(next.failure) << next.failure->display();
    EXPECT_EQ(next.pictures, 3);
}

}  // namespace
}  // namespace tovimar
