#include "core/sender/capture_run.hpp"

#include <string>
#include <string_view>
#include <thread>

#include "core/sender/cast_event.hpp"
#include "core/sender/pacing_rules.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

// Why a switch asked for beside a running capture was not made when the cast stopped taking
// pictures before the new source's first.
constexpr std::string_view kCastEndedBeforeSwitch = "the cast ended before the switch was made";

std::optional<CaptureSource> take_request(SwitchRequest& slot) {
    std::lock_guard lock(slot.mutex);
    std::optional<CaptureSource> request = std::move(slot.source);
    slot.source.reset();
    return request;
}

bool request_waiting(SwitchRequest& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.source.has_value();
}

// Puts a request back unless a newer one waits already.
void put_back(SwitchRequest& slot, CaptureSource request) {
    std::lock_guard lock(slot.mutex);
    if (!slot.source) {
        slot.source = std::move(request);
    }
}

std::uint64_t frames_arrived(CastShared& cast) {
    return cast.mailbox.frames_arrived();
}

void force_keyframe(CastShared& cast) {
    std::lock_guard lock(cast.pipeline.mutex);
    cast.pipeline.state.force_keyframe = true;
}

void set_audio_target(CastShared& cast, CapturePlatform& platform, const CaptureSource& source) {
    std::optional<std::uint32_t> pid;
    if (const auto* window = std::get_if<WindowSource>(&source)) {
        pid = platform.find_window_process(window->title_part);
    }
    std::lock_guard lock(cast.audio_target.mutex);
    cast.audio_target.pid = pid;
}

Result<StartedCapture, CaptureError> start(CapturePlatform& platform, const CaptureSource& source,
                                           const CaptureSettings& settings, FrameSink sink,
                                           std::shared_ptr<SinkReadiness> readiness) {
    StartedCapture started{nullptr, std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false)};
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{std::move(sink), started.closed, started.stop, Clock::now(),
                              std::move(readiness)};
    auto capture = platform.start_capture(source, slot, settings);
    if (!capture) {
        return unexpected(std::move(capture).error());
    }
    started.capture = std::move(capture).value();
    return started;
}

// A capture that ended by itself without setting its stop flag: its error. (The handler sets the
// flag before the capture ends, so a flag read after `ended()` is final.)
std::optional<CaptureError> ended_alone(const StartedCapture& started) {
    const RunningCapture& capture = *started.capture;
    if (!capture.ended() || started.stop->load()) {
        return std::nullopt;
    }
    if (std::optional<CaptureError> failure = capture.failure()) {
        return failure;
    }
    return CaptureError::failed("the capture ended");
}

// The source to go back to after a failed switch: a fresh choice, once made, is the remembered one.
CaptureSource remembered(CaptureSource source) {
    if (auto* monitor = std::get_if<MonitorSource>(&source)) {
        monitor->choose_again = false;
    }
    return source;
}

// One run of `source`: on `running` when given (the first capture, taken over), else on a new
// capture with the cast's frame sink.
Result<RunEnd, CaptureError> start_run(const std::shared_ptr<CastShared>& cast,
                                       CapturePlatform& platform, const CaptureSource& source,
                                       std::optional<StartedCapture> running,
                                       SwitchRequest& switch_slot) {
    if (!running) {
        // The new source's first picture is taken however soon it follows the last source's.
        cast->mailbox.start_new_run();
        auto started = start(platform, source, cast->capture_settings, make_cast_frame_sink(cast),
                             cast->mailbox.readiness());
        if (!started) {
            return unexpected(std::move(started).error());
        }
        running = std::move(started).value();
    }
    return run_capture(cast, platform, std::move(*running), switch_slot);
}

}  // namespace

CaptureSettings cast_capture_settings(const CastConfig& config) {
    CaptureSettings settings;
    settings.draw_cursor = true;
    settings.draw_border = false;
    settings.share_token_file = config.share_token_file;
    settings.frame_interval = cast_frame_interval(config.fps);
    return settings;
}

FirstCapture::FirstCapture(CapturePlatform& platform, CaptureSource source,
                           const CaptureSettings& settings,
                           const std::shared_ptr<SinkReadiness>& cast_readiness)
    : source_(std::move(source)) {
    // Its pause is its own: a capture beside it (the one a switch is to replace) goes on.
    std::shared_ptr<SinkReadiness> own = SinkReadiness::over(cast_readiness);
    hand_over_ = std::make_shared<PictureHandOver>(own);
    auto started =
        start(platform, source_, settings, PictureHandOver::sink_of(hand_over_), std::move(own));
    if (started) {
        started_ = std::move(started).value();
    } else {
        start_failure_ = std::move(started).error();
    }
}

FirstCapture::FirstCapture(FirstCapture&& other) noexcept
    : source_(std::move(other.source_)),
      hand_over_(std::move(other.hand_over_)),
      started_(std::move(other.started_)),
      start_failure_(std::move(other.start_failure_)) {
    other.started_.reset();  // a moved-from optional still holds its (emptied) value
}

FirstCapture::~FirstCapture() {
    if (started_) {
        started_->capture->stop();
    }
}

std::optional<PictureSize> FirstCapture::size() const {
    return hand_over_ ? hand_over_->first_size() : std::nullopt;
}

std::optional<PictureSize> FirstCapture::silent_size() const {
    if (!started_) {
        return std::nullopt;
    }
    const std::optional<FrameExtent> size = started_->capture->silent_size();
    if (!size || size->width < 2 || size->height < 2) {
        return std::nullopt;
    }
    return PictureSize{size->width & ~1u, size->height & ~1u};
}

bool FirstCapture::asking_person() const {
    return started_ && started_->capture->asking_person();
}

std::optional<CaptureError> FirstCapture::failure() const {
    if (start_failure_) {
        return start_failure_;
    }
    return started_ ? ended_alone(*started_) : std::nullopt;
}

bool FirstCapture::ended_without_picture() const {
    return started_ && started_->capture->ended() && !size();
}

std::optional<StartedCapture> FirstCapture::take_over(FrameSink cast_sink) {
    if (!started_) {
        return std::nullopt;
    }
    hand_over_->attach(std::move(cast_sink), !started_->capture->ended());
    std::optional<StartedCapture> taken = std::move(started_);
    started_.reset();
    return taken;
}

std::optional<PictureSize> SilentStreamWatch::settled(const FirstCapture& capture, Instant now) {
    const std::optional<PictureSize> silent = capture.silent_size();
    if (!silent) {
        since_.reset();
        return std::nullopt;
    }
    if (!since_) {
        since_ = now;
    }
    if (now - *since_ < wait_) {
        return std::nullopt;
    }
    return silent;
}

Result<RunEnd, CaptureError> run_capture(const std::shared_ptr<CastShared>& cast,
                                         CapturePlatform& platform, StartedCapture started,
                                         SwitchRequest& switch_slot) {
    RunEnd end;
    std::optional<CaptureError> failure;
    // A switch whose new source is asking the person while this run goes on.
    std::optional<MadeSwitch> asking;
    SilentStreamWatch asking_silent(cast->timings.silent_stream_wait);
    // This run's source is still there. When it goes away while the asking capture waits for the
    // person, the run goes on with that one alone: the person's answer decides.
    bool source_there = true;
    auto source_gone = [&] {
        source_there = false;
        started.capture->stop();
    };
    while (true) {
        if (cast->should_end()) {
            break;
        }
        if (source_there && started.stop->load()) {
            // The sink refused pictures, or the item closed.
            if (asking && started.closed->load()) {
                source_gone();
            } else {
                if (asking) {
                    // The cast takes no more pictures: the new source's would be refused too.
                    cast->send(cast_event::SwitchFailed{std::string(kCastEndedBeforeSwitch)});
                }
                break;
            }
        }
        // The asking capture first: a first picture that came is taken also when a newer request
        // waits (that request is then asked for beside the new source's run).
        if (asking) {
            const bool taken = asking->capture.size() ||
                               asking_silent.settled(asking->capture, Clock::now()).has_value();
            if (taken) {
                end.switched_to.emplace(std::move(*asking));
                break;
            }
            std::optional<CaptureError> declined = asking->capture.failure();
            if (!declined && asking->capture.ended_without_picture()) {
                declined = CaptureError::failed(
                    "the shared screen or window went away before its first picture");
            }
            if (declined) {
                cast->send(cast_event::SwitchFailed{declined->display()});
                asking.reset();
                if (!source_there && !request_waiting(switch_slot)) {
                    break;  // nothing left to cast: the source is lost
                }
                // A request the person made meanwhile is asked for below: its answer decides.
            }
        }
        if (request_waiting(switch_slot)) {
            if (!platform.system_picker()) {
                break;
            }
            // A newer request replaces one that is still asking (its dialog closes).
            asking.reset();
            asking_silent = SilentStreamWatch(cast->timings.silent_stream_wait);
            CaptureSource source = *take_request(switch_slot);
            FirstCapture capture(platform, source, cast->capture_settings,
                                 cast->mailbox.readiness());
            asking.emplace(MadeSwitch{std::move(source), std::move(capture)});
        }
        // A capture that failed on its own sets neither flag; without this the cast would freeze
        // on its last picture. A source that is gone counts as closed, any other failure ends the
        // cast as a capture failure. While the person is asked, either waits for their answer: a
        // choice is switched to, a decline ends the run as the source's end would have.
        if (source_there && (failure = ended_alone(started))) {
            if (failure->kind() == CaptureError::Kind::NotFound) {
                failure.reset();
                end.closed = true;
            }
            if (!asking) {
                break;
            }
            source_gone();
        }
        std::this_thread::sleep_for(cast->timings.capture_poll);
    }
    started.capture->stop();
    if (failure && !end.switched_to) {
        return unexpected(std::move(*failure));
    }
    // A source that went away while the person was asked, then a stop: the cast ends as from
    // the lost state, as stopped. A source that went away or failed, then the person's choice:
    // nothing to go back to.
    end.closed = source_there ? end.closed || started.closed->load() : !cast->should_end();
    return end;
}

SourceLoopEnd run_source_loop(const std::shared_ptr<CastShared>& cast, CapturePlatform& platform,
                              FirstCapture first, SwitchRequest& switch_slot) {
    std::optional<CaptureSource> current = first.source();
    // The first run goes on with the capture that sized the cast.
    std::optional<StartedCapture> first_started = first.take_over(make_cast_frame_sink(cast));
    std::optional<CaptureSource> previous;
    bool switched = false;
    // The capture of a switch made before the last run was broken, to go on as the next run.
    std::optional<FirstCapture> made;

    while (true) {
        // 1. No source (lost, or a failed switch with nothing to go back to): wait for a request.
        while (!current) {
            if (cast->should_end()) {
                return {};
            }
            if (std::optional<CaptureSource> request = take_request(switch_slot)) {
                cast->send(cast_event::Switched{});
                force_keyframe(*cast);
                previous.reset();
                current = std::move(request);
                switched = true;
                break;
            }
            std::this_thread::sleep_for(cast->timings.lost_source_poll);
        }

        // 2. The sound follows the source's process.
        set_audio_target(*cast, platform, *current);

        // 3-6. One run, then whatever request waits.
        std::uint64_t before = frames_arrived(*cast);
        if (made) {
            // The new source's kept first picture is taken however soon it follows the last
            // source's.
            cast->mailbox.start_new_run();
            first_started = made->take_over(make_cast_frame_sink(cast));
            made.reset();
        }
        auto run = start_run(cast, platform, *current, std::move(first_started), switch_slot);
        first_started.reset();
        std::optional<CaptureSource> request = take_request(switch_slot);
        std::uint64_t after = frames_arrived(*cast);

        // A switch whose new source asked the person, made at its first picture.
        if (run && run->switched_to && !cast->should_end()) {
            if (request) {
                put_back(switch_slot, std::move(*request));  // for the new source's run
            }
            cast->send(cast_event::Switched{});
            force_keyframe(*cast);
            // A source that went away while the person was asked is nothing to go back to.
            previous = run->closed ? std::nullopt
                                   : std::optional<CaptureSource>(remembered(std::move(*current)));
            current = std::move(run->switched_to->source);
            made.emplace(std::move(run->switched_to->capture));
            switched = true;
            continue;
        }

        // 7. The run failed.
        if (!run) {
            if (switched && after <= before) {
                cast->send(cast_event::SwitchFailed{run.error().display()});
                current = std::move(previous);
                previous.reset();
                switched = false;
                if (!current) {
                    // Nothing to go back to (the source before it went away): the source is
                    // lost, as after a decline; the cast shows its last picture meanwhile.
                    cast->send(cast_event::SourceLost{});
                }
                if (request) {
                    // Taken with the failure: asked or taken by the next run, or by the lost
                    // state, never dropped.
                    put_back(switch_slot, std::move(*request));
                }
                continue;
            }
            return SourceLoopEnd{std::move(run).error(), false};
        }

        // 8. The run ended without losing its source.
        if (!run->closed) {
            if (!request || cast->should_end()) {
                return {};
            }
            cast->send(cast_event::Switched{});
            force_keyframe(*cast);
            previous = remembered(std::move(*current));
            current = std::move(request);
            switched = true;
            continue;
        }

        // 9. The source went away.
        if (cast->should_end()) {
            return SourceLoopEnd{std::nullopt, true};
        }
        cast->send(cast_event::SourceLost{});
        previous.reset();
        current.reset();
        if (request) {
            // Made as the source went: taken at once by the lost state, never dropped.
            put_back(switch_slot, std::move(*request));
        }
    }
}

}  // namespace tovimar
