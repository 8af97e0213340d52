/*
 * Scripted capture platform for engine tests: FakeCapturePlatform holds monitor labels, windows
 * and per-source scripts, and start_capture starts a FakeRunningCapture that plays the resolved
 * source's script on its own thread. A script is a list of timed steps (picture, close, failure)
 * counted from the capture's start; pictures are painted as solid BGRA buffers and handed to the
 * CaptureHandler only when its sink is ready and its instant has come. Platform state sits in one
 * State behind one mutex, shared with every running capture; each capture has a FakeCaptureSignal
 * through which stop(), close_now and fail_now reach its thread.
 */
#include "core/capture/testing/fake_picture_capture.hpp"

#include <thread>

namespace tovimar {
namespace {

using Clock = std::chrono::steady_clock;

// A resolved source as the scripts are keyed: "monitor 0", "window My Notes".
std::string source_key(const CaptureSource& source) {
    // Monitors are keyed by index and windows by the title part as given; start_capture may switch
    // a window to the key of its full matched title.
    if (const auto* monitor = std::get_if<MonitorSource>(&source)) {
        return "monitor " + std::to_string(monitor->index);
    }
    return "window " + std::get<WindowSource>(source).title_part;
}

// row_pitch is the picture's own pitch or width*4, whichever is larger: width 10 with pitch 0
// gives 40, with pitch 64 gives 64. Bytes past width*4 in a row keep the fill 0xEE.
std::vector<std::uint8_t> paint(const FakePicture& picture, std::uint32_t& row_pitch) {
    row_pitch = std::max(picture.row_pitch, picture.width * 4);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(row_pitch) * picture.height, 0xEE);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * row_pitch;
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            row[x * 4 + 0] = picture.blue;
            row[x * 4 + 1] = picture.green;
            row[x * 4 + 2] = picture.red;
            row[x * 4 + 3] = picture.alpha;
        }
    }
    return pixels;
}

}  // namespace

// Steps are appended, not sorted; play() takes them in this order, so a step timed earlier than
// the one before it fires straight after that one.
FakeCaptureScript& FakeCaptureScript::picture(std::chrono::milliseconds at, FakePicture picture) {
    Step step;
    step.at = at;
    step.picture = picture;
    steps_.push_back(step);
    return *this;
}

FakeCaptureScript& FakeCaptureScript::pictures(std::chrono::milliseconds at,
                                               std::chrono::milliseconds every, int count,
                                               FakePicture picture) {
    // Adds count pictures at at, at+every, at+2*every and so on: at 0 with every 20 ms and count 3
    // gives 0, 20 and 40 ms; a count of zero or less adds none.
    for (int i = 0; i < count; ++i) {
        this->picture(at + i * every, picture);
    }
    return *this;
}

// At this time play() calls the handler's on_closed and the capture thread ends.
FakeCaptureScript& FakeCaptureScript::close(std::chrono::milliseconds at) {
    Step step;
    step.kind = Step::Kind::Close;
    step.at = at;
    steps_.push_back(step);
    return *this;
}

// At this time the capture records the error as its failure and ends without calling on_closed.
FakeCaptureScript& FakeCaptureScript::fail(std::chrono::milliseconds at, CaptureError error) {
    Step step;
    step.kind = Step::Kind::Fail;
    step.at = at;
    step.error = std::move(error);
    steps_.push_back(step);
    return *this;
}

// What the engine and the test tell a running capture, and what guards its state: shared, so a
// test can close a capture that is just ending.
struct FakeCaptureSignal {
    std::mutex mutex;
    std::condition_variable wake;
    // Once set it stays set; play() checks it before close and fail, so a stop wins over both.
    bool stop = false;
    bool close = false;                // the captured item goes away now
    std::optional<CaptureError> fail;  // the capture fails on its own now
    // play() compares this with a copy taken before it queries the sink, so a wake arriving
    // between the query and the wait is not lost.
    std::uint64_t woken = 0;           // the engine's wake calls so far
    std::function<void()> on_stop;     // what the test does as the engine first stops it
};

// Held through a shared_ptr by the platform and every running capture, so a capture thread can
// still take the mutex and count itself out after the platform object is destroyed.
struct FakeCapturePlatform::State {
    mutable std::mutex mutex;
    // One monitor by default, so monitor 0 resolves without set_monitors.
    std::vector<std::string> monitors{"0: 1920x1080 @ 60 Hz"};
    std::vector<FakeWindow> windows;
    std::optional<CaptureError> list_error;
    std::map<std::string, FakeCaptureScript> scripts;
    // Used instead of scripts from a key's second start on.
    std::map<std::string, FakeCaptureScript> later_scripts;
    // Counted after resolution and start errors pass, before the handler is taken, so a start that
    // then fails in take_from still counts.
    std::map<std::string, int> starts;  // captures started, per script key
    std::map<std::string, CaptureError> start_errors;
    std::vector<CaptureSource> started;
    // Weak, so entries of ended captures simply fail to lock; entries are never erased.
    std::multimap<std::string, std::weak_ptr<FakeCaptureSignal>> signals;  // per script key
    // One-shot: start_capture moves an action into the next capture started under its key.
    std::map<std::string, std::function<void()>> stop_actions;             // per script key
    int running = 0;
    int stops = 0;

    // Copies only title and process id; the other fields keep defaults that pass every window
    // test, so only the title decides listing and matching.
    std::vector<WindowEntry> window_entries() const {
        std::vector<WindowEntry> entries;
        for (const FakeWindow& window : windows) {
            WindowEntry entry;
            entry.title = window.title;
            entry.process_id = window.process_id;
            entries.push_back(entry);
        }
        return entries;
    }
};

// For this long after the capture is built, asking_person() is true and silent_size() gives
// nothing.
FakeCaptureScript& FakeCaptureScript::asks_person_for(std::chrono::milliseconds duration) {
    asking_ = duration;
    return *this;
}

// The size silent_size() reports before the first picture is taken.
FakeCaptureScript& FakeCaptureScript::stream_runs_at(std::uint32_t width, std::uint32_t height) {
    stream_size_ = FrameExtent{width, height};
    return *this;
}

namespace {

// Plays one script on a thread it owns; stop() ends and joins that thread and the destructor calls
// stop(), so the thread never outlives the object.
class FakeRunningCapture final : public RunningCapture {
  public:
    FakeRunningCapture(std::shared_ptr<FakeCapturePlatform::State> state, FakeCaptureScript script,
                       CaptureHandler handler, std::shared_ptr<FakeCaptureSignal> signal)
        : state_(std::move(state)),
          signal_(std::move(signal)),
          asking_until_(Clock::now() + script.asking()),
          stream_size_(script.stream_size()) {
        // The lambda owns the moved script, so the step pointers play() keeps stay valid
        // throughout. When play() returns, ended_ is set under the state mutex, the lock ended()
        // takes.
        thread_ =
            std::thread([this, script = std::move(script), handler = std::move(handler)]() mutable {
                play(script, handler);
                std::lock_guard lock(state_->mutex);
                --state_->running;
                ended_ = true;
            });
    }

    ~FakeRunningCapture() override { stop(); }

    // Only the first call counts a stop and takes on_stop; every call sets the flag, wakes the
    // thread and joins it if still joinable.
    void stop() override {
        std::function<void()> on_stop;
        {
            std::lock_guard lock(signal_->mutex);
            if (!signal_->stop) {
                // Lock order is signal then state; nothing in this file takes a signal mutex while
                // holding the state mutex.
                std::lock_guard state_lock(state_->mutex);
                ++state_->stops;
                on_stop = std::move(signal_->on_stop);
            }
            signal_->stop = true;
        }
        // Run with no lock held, as the test's action may itself signal this capture through
        // close_now or fail_now, which lock the signal.
        if (on_stop) {
            on_stop();
        }
        // The flag was set under the mutex, so the thread's wait predicate sees it whether it is
        // waiting now or about to wait.
        signal_->wake.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool ended() const override {
        std::lock_guard lock(state_->mutex);
        return ended_;
    }

    std::optional<CaptureError> failure() const override {
        std::lock_guard lock(signal_->mutex);
        return failure_;
    }

    bool asking_person() const override { return Clock::now() < asking_until_; }

    // Reports the scripted stream size only after the asking time and until a picture is Taken;
    // without stream_runs_at it is always nothing.
    std::optional<FrameExtent> silent_size() const override {
        std::lock_guard lock(signal_->mutex);
        if (!stream_size_ || delivered_ || Clock::now() < asking_until_) {
            return std::nullopt;
        }
        return stream_size_;
    }

  private:
    // Each pass reads the signal, then tries to hand over the kept picture, asks a paused sink to
    // keep it, takes one due step, or else waits; every branch that acts goes back to the top, so
    // signals are seen first.
    void play(const FakeCaptureScript& script, CaptureHandler& handler) {
        // Called by the engine (under its own lock: it only signals) when the sink turns ready or
        // the limiter's instant comes sooner.
        const SinkReadiness::Waker waker = handler.wake_when_sink_ready([signal = signal_] {
            std::lock_guard lock(signal->mutex);
            signal->woken += 1;
            signal->wake.notify_all();
        });
        const Clock::time_point start = Clock::now();
        const std::vector<FakeCaptureScript::Step>& steps = script.steps();
        std::size_t next = 0;
        // The newest change not handed over yet (a step of `steps`, which play() never changes).
        const FakePicture* kept = nullptr;
        bool promised = false;  // the paused sink was told `kept` goes at the resume
        while (true) {
            // What the engine says now, asked without our lock (its wake call takes it).
            std::uint64_t woken_before = 0;
            {
                // Precedence: stop returns at once, close leaves the loop to call on_closed, fail
                // records the failure and returns without on_closed.
                std::lock_guard lock(signal_->mutex);
                if (signal_->stop) {
                    return;
                }
                if (signal_->close) {
                    break;
                }
                if (signal_->fail) {
                    failure_ = signal_->fail;
                    return;
                }
                woken_before = signal_->woken;
            }
            const bool ready = handler.sink_ready();
            const Clock::time_point takes_from = handler.sink_takes_from();
            const Clock::time_point now = Clock::now();
            // A picture goes out only when one is kept, the sink is ready and its instant has
            // come; otherwise the wait below runs until that instant.
            if (kept && ready && now >= takes_from) {
                std::uint32_t row_pitch = 0;
                const std::vector<std::uint8_t> pixels = paint(*kept, row_pitch);
                const SinkAnswer answer =
                    handler.deliver(pixels.data(), row_pitch, kept->width, kept->height);
                // Stop ends play() without on_closed and leaves the picture undelivered.
                if (answer == SinkAnswer::Stop) {
                    return;
                }
                // Taken clears the picture and the promise; delivered_ makes silent_size() report
                // nothing from now on.
                if (answer == SinkAnswer::Taken) {
                    kept = nullptr;
                    promised = false;
                    std::lock_guard lock(signal_->mutex);
                    delivered_ = true;
                }
                continue;  // a refused change is kept for the limiter's new instant
            }
            // While the sink is paused, asks once for the picture to be kept for the resume; if
            // the handler says no, it asks again on the next pass.
            if (kept && !ready && !promised) {
                promised = handler.keep_for_resume();
            }
            // One step per pass: of two pictures due at once, the first becomes kept and is
            // delivered at the top of the loop if the sink takes it now; otherwise the second
            // replaces it.
            if (next < steps.size() && now >= start + steps[next].at) {
                const FakeCaptureScript::Step& step = steps[next++];
                switch (step.kind) {
                    case FakeCaptureScript::Step::Kind::Picture:
                        kept = &step.picture;  // the screen changed; the newest wins
                        break;
                    case FakeCaptureScript::Step::Kind::Close:
                        // A scripted close tells the handler and ends play(); a scripted failure
                        // ends it without on_closed.
                        handler.on_closed();
                        return;
                    case FakeCaptureScript::Step::Kind::Fail: {
                        std::lock_guard lock(signal_->mutex);
                        failure_ = step.error;
                        return;
                    }
                }
                continue;
            }
            // Until the next step, the limiter's instant for a kept change, the engine's news or
            // a stop.
            std::optional<Clock::time_point> until;
            // The wait ends at the next step's time or, with a picture kept for a ready sink, at
            // the sink's instant if sooner; with neither, it waits only for news.
            if (next < steps.size()) {
                until = start + steps[next].at;
            }
            if (kept && ready) {
                until = until ? std::min(*until, takes_from) : takes_from;
            }
            std::unique_lock lock(signal_->mutex);
            const auto news = [&] {
                return signal_->stop || signal_->close || signal_->fail ||
                       signal_->woken != woken_before;
            };
            if (until) {
                signal_->wake.wait_until(lock, *until, news);
            } else {
                signal_->wake.wait(lock, news);
            }
        }
        // Reached only through the close break above, so a test's close_now reaches the handler
        // like a scripted close.
        handler.on_closed();  // the test closed it
    }

    std::shared_ptr<FakeCapturePlatform::State> state_;
    const std::shared_ptr<FakeCaptureSignal> signal_;
    const Clock::time_point asking_until_;
    const std::optional<FrameExtent> stream_size_;
    bool ended_ = false;      // guarded by the platform's state mutex
    bool delivered_ = false;  // guarded by the signal's mutex, as is:
    std::optional<CaptureError> failure_;
    std::thread thread_;
};

}  // namespace

FakeCapturePlatform::FakeCapturePlatform() : state_(std::make_shared<State>()) {}
FakeCapturePlatform::~FakeCapturePlatform() = default;

void FakeCapturePlatform::set_monitors(std::vector<std::string> labels) {
    std::lock_guard lock(state_->mutex);
    state_->monitors = std::move(labels);
}

void FakeCapturePlatform::set_windows(std::vector<FakeWindow> windows) {
    std::lock_guard lock(state_->mutex);
    state_->windows = std::move(windows);
}

// Both lists fail with this error until it is cleared by passing nothing.
void FakeCapturePlatform::fail_lists(std::optional<CaptureError> error) {
    std::lock_guard lock(state_->mutex);
    state_->list_error = std::move(error);
}

void FakeCapturePlatform::script(const CaptureSource& source, FakeCaptureScript script) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[source_key(source)] = std::move(script);
}

void FakeCapturePlatform::script_later_starts(const CaptureSource& source,
                                              FakeCaptureScript script) {
    std::lock_guard lock(state_->mutex);
    state_->later_scripts[source_key(source)] = std::move(script);
}

void FakeCapturePlatform::fail_start(const CaptureSource& source, CaptureError error) {
    std::lock_guard lock(state_->mutex);
    state_->start_errors[source_key(source)] = std::move(error);
}

std::vector<CaptureSource> FakeCapturePlatform::started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

int FakeCapturePlatform::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

int FakeCapturePlatform::stops() const {
    std::lock_guard lock(state_->mutex);
    return state_->stops;
}

Result<std::vector<std::string>, CaptureError> FakeCapturePlatform::list_monitors() {
    std::lock_guard lock(state_->mutex);
    if (state_->list_error) {
        return unexpected(*state_->list_error);
    }
    return state_->monitors;
}

Result<std::vector<std::string>, CaptureError> FakeCapturePlatform::list_windows() {
    std::lock_guard lock(state_->mutex);
    if (state_->list_error) {
        return unexpected(*state_->list_error);
    }
    return select_window_titles(state_->window_entries());
}

std::optional<std::uint32_t> FakeCapturePlatform::find_window_process(std::string_view title_part) {
    std::lock_guard lock(state_->mutex);
    const auto window = first_window_containing(state_->window_entries(), title_part);
    // A process id of 0 means unknown and gives nothing, as does no match.
    if (!window || window->process_id == 0) {
        return std::nullopt;
    }
    return window->process_id;
}

Result<std::unique_ptr<RunningCapture>, CaptureError> FakeCapturePlatform::start_capture(
    const CaptureSource& source, CaptureFlagsSlot& slot, const CaptureSettings&) {
    FakeCaptureScript script;
    std::string key = source_key(source);
    {
        std::lock_guard lock(state_->mutex);
        state_->started.push_back(source);
        if (const auto* monitor = std::get_if<MonitorSource>(&source)) {
            // The index must be below the label count: with the default single label, monitor 0
            // resolves and monitor 1 is not found.
            if (monitor->index >= state_->monitors.size()) {
                return unexpected(CaptureError::not_found(monitor_not_found_text(monitor->index)));
            }
        } else {
            const std::string& part = std::get<WindowSource>(source).title_part;
            const auto window = first_window_containing(state_->window_entries(), part);
            if (!window) {
                return unexpected(CaptureError::not_found(window_not_found_text(part)));
            }
            // With nothing scripted or failed under the part, the key becomes the matched window's
            // full title: part "Notes" matching "My Notes - Editor" uses the entries under "window
            // My Notes - Editor".
            if (state_->scripts.count(key) == 0 && state_->start_errors.count(key) == 0) {
                key = "window " + window->title;
            }
        }
        // A start error under the key beats any script and is returned before the start is
        // counted.
        if (auto error = state_->start_errors.find(key); error != state_->start_errors.end()) {
            return unexpected(error->second);
        }
        const auto later = state_->later_scripts.find(key);
        // Post-increment: the first start sees 0 and takes scripts; with later_scripts set, starts
        // 2 and 3 and on play those instead.
        if (state_->starts[key]++ > 0 && later != state_->later_scripts.end()) {
            script = later->second;
        } else if (auto found = state_->scripts.find(key); found != state_->scripts.end()) {
            script = found->second;
        } else {
            // With no script, one picture at 0 ms; once it is taken there are no more steps and
            // the capture waits for a stop or news.
            script.picture(std::chrono::milliseconds(0));  // a still screen: one picture
        }
    }
    // Taken outside the state lock; on failure nothing runs, though started and starts already
    // count this attempt.
    auto handler = CaptureHandler::take_from(slot);
    if (!handler) {
        return unexpected(std::move(handler).error());
    }
    auto signal = std::make_shared<FakeCaptureSignal>();
    std::lock_guard lock(state_->mutex);
    if (auto action = state_->stop_actions.find(key); action != state_->stop_actions.end()) {
        signal->on_stop = std::move(action->second);
        state_->stop_actions.erase(action);
    }
    ++state_->running;
    state_->signals.emplace(key, signal);
    // The thread starts in the constructor while this lock is held, so its decrement of running
    // can never come before this increment.
    return std::unique_ptr<RunningCapture>(
        new FakeRunningCapture(state_, std::move(script), std::move(*handler), std::move(signal)));
}

// The action runs once, on the first stop of the next capture started under this key.
void FakeCapturePlatform::when_stopped(const CaptureSource& source, std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->stop_actions[source_key(source)] = std::move(action);
}

// Affects every capture now running under the source's key; captures started later are not
// affected.
void FakeCapturePlatform::close_now(const CaptureSource& source) {
    signal_running(source, [](FakeCaptureSignal& signal) { signal.close = true; });
}

void FakeCapturePlatform::fail_now(const CaptureSource& source, CaptureError error) {
    signal_running(source, [&error](FakeCaptureSignal& signal) { signal.fail = error; });
}

// Looks up by the source's own key, so a capture re-keyed to a full window title is reached only
// through a source whose title part is that title.
void FakeCapturePlatform::signal_running(const CaptureSource& source,
                                         const std::function<void(FakeCaptureSignal&)>& change) {
    // Strong references are collected under the state mutex and changed after it is released,
    // keeping the signal-then-state order of stop().
    std::vector<std::shared_ptr<FakeCaptureSignal>> running;
    {
        std::lock_guard lock(state_->mutex);
        auto [from, to] = state_->signals.equal_range(source_key(source));
        for (auto it = from; it != to; ++it) {
            if (auto signal = it->second.lock()) {
                running.push_back(std::move(signal));
            }
        }
    }
    for (const auto& signal : running) {
        std::lock_guard lock(signal->mutex);
        change(*signal);
        signal->wake.notify_all();
    }
}

}  // namespace tovimar
