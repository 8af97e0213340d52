#include "core/sender/cast_run.hpp"

#include <thread>

#include "core/encode/x264_threads.hpp"
#include "core/link/connect.hpp"
#include "core/link/identity.hpp"
#include "core/link/known_receivers.hpp"
#include "core/sender/capture_run.hpp"
#include "core/sender/cast_connect.hpp"
#include "core/sender/cast_error.hpp"
#include "core/sender/cast_runtime.hpp"
#include "core/sender/code_question_gate.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/engine_threads.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

// The sound the receiver gets: AAC-LC at the capture's 48 kHz stereo, 128 kbit/s (plenty for
// stereo AAC-LC, small next to the video).
constexpr std::uint32_t kSoundRate = kSoundFramesPerSecond;
constexpr std::uint32_t kSoundBitrate = 128000;

// Waits for the first picture's size: "stopped" on a stop, "capture" at once when the capture
// fails (the person canceled the system's dialog, the system refused, or the layer failed before
// asking anyone: nothing will come), "no_picture" after the limit (a capture that runs but shows
// nothing, or a source that is not there). The limit does not run while the system's dialog asks
// the person. A stream that runs at a settled size but sends nothing (a compositor that sends
// only what changed, showing a still screen) is cast at that size; its first picture comes with
// the first change.
Result<PictureSize, CastError> wait_for_first_picture(const CastConfig& config,
                                                      const FirstCapture& capture,
                                                      const StopFlag& stop) {
    Instant began = Clock::now();
    SilentStreamWatch silent(config.timings.silent_stream_wait);
    while (true) {
        if (std::optional<PictureSize> size = capture.size()) {
            return *size;
        }
        if (std::optional<PictureSize> size = silent.settled(capture, Clock::now())) {
            return *size;
        }
        if (stop->load()) {
            return unexpected(make_cast_error("stopped", kStoppedMessage));
        }
        if (capture.asking_person()) {
            began = Clock::now();  // the person takes the time they need in the system's dialog
        }
        if (std::optional<CaptureError> failure = capture.failure();
            failure && failure->kind() == CaptureError::Kind::Failed) {
            return unexpected(make_cast_error("capture", failure->display()));
        }
        if (Clock::now() - began > config.timings.first_picture_limit) {
            return unexpected(make_cast_error("no_picture", kNoPictureMessage));
        }
        std::this_thread::sleep_for(config.timings.first_picture_poll);
    }
}

// The codecs offered: H.264 only, or HEVC first when an encoder that makes it opens here.
std::vector<std::string> offered_codecs(const CastConfig& config, const EncoderConfig& test,
                                        const EncoderOpening& opening) {
    if (config.codec == CodecPreference::H264Only) {
        return {"h264"};
    }
    auto encoder = make_video_encoder(test, config.encoder, opening);
    if (!encoder || encoder->backend() == Backend::X264) {
        return {"h264"};
    }
    return {"h265", "h264"};
}

// What the sender announces and offers.
SessionConfig offer_config(const CastConfig& config, PictureSize size,
                           std::vector<std::string> codecs,
                           std::optional<std::string> audio_config) {
    SessionConfig offer;
    offer.name = config.sender_name;
    offer.source = is_monitor(config.source) ? "screen" : "window";
    offer.codecs = std::move(codecs);
    offer.password = config.password;
    offer.audio_config = std::move(audio_config);
    offer.sample_rate = kSoundRate;
    offer.channels = kSoundChannels;
    offer.width = size.width;
    offer.height = size.height;
    offer.fps = config.fps;
    offer.bitrate = config.bitrate;
    return offer;
}

}  // namespace

std::string audio_config_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    push_hex(text, bytes);
    return text;
}

Result<void, CastError> run_cast(CastConfig config, StatusCallback on_status, CodeCallback on_code,
                                 StopFlag stop, SwitchSlot switch_slot,
                                 CastResultChannel::Sender result, CastPlatform platform) {
    if (auto checked = check_cast_config(config); !checked) {
        return checked;
    }
    auto send = [&on_status](CastEvent event) {
        if (on_status) {
            on_status(std::move(event));
        }
    };

    send(cast_event::Connecting{});
    // Choosing the capture layer may wait for the system's portal; a stop ends that wait.
    platform = complete_cast_platform(std::move(platform), [&stop] { return stop->load(); });
    if (stop->load()) {
        return unexpected(make_cast_error("stopped", kStoppedMessage));
    }
    const CastSwitches switches = CastSwitches::from_environment();

    std::shared_ptr<CastRuntime> runtime;
    try {
        runtime = std::make_shared<CastRuntime>();
    } catch (const std::system_error& error) {
        return unexpected(make_cast_error("other", error.what()));
    }

    // The capture that sizes the cast goes on as its first run; it is stopped here on any early
    // return.
    // The capture is held back while the encoder has not taken its last picture (the cast's
    // mailbox holds it from the first picture on).
    auto readiness = std::make_shared<SinkReadiness>();
    FirstCapture first_capture(*platform.capture, config.source, cast_capture_settings(config),
                               readiness);
    auto first = wait_for_first_picture(config, first_capture, stop);
    if (!first) {
        return unexpected(std::move(first).error());
    }
    const PictureSize size =
        fit_size(first->width, first->height, config.max_width, config.max_height);

    auto identity = load_or_create_identity(config.config_dir);
    if (!identity) {
        return unexpected(link_error_to_cast_error(identity.error()));
    }
    KnownReceivers known = load_known_receivers(config.config_dir);

    std::optional<AacEncoder> sound_encoder;
    std::optional<std::string> audio_config;
    if (config.send_audio) {
        if (auto opened = AacEncoder::open(kSoundRate, kSoundChannels, kSoundBitrate)) {
            audio_config = audio_config_hex(opened->config());
            sound_encoder.emplace(std::move(opened).value());
        }
    }

    const EncoderParams params{size.width,     size.height,    config.fps,
                               2 * config.fps, config.encoder, usable_cores()};
    EncoderOpening test_opening;
    test_opening.external = switches.external_encoder;
    test_opening.give_up = [&stop] { return stop->load(); };
    ConnectPlan plan;
    plan.address = config.receiver_addr;
    plan.identity = std::move(identity).value();
    plan.known = std::move(known);
    plan.config = offer_config(config, size,
                               offered_codecs(config,
                                              EncoderConfig{size.width, size.height, config.fps,
                                                            config.bitrate, params.gop, true},
                                              test_opening),
                               audio_config);
    plan.receiver_id = config.receiver_id;
    plan.settings = config.timings.link;

    // NeedsCode goes out in order with the cast's other events: nothing is asked once the attempt
    // is over.
    const CodeQuestionGate code_question;
    // A stop ends the first connection at any step, also while the user is asked for the code.
    const EndWatch stop_watch{[&stop] { return stop->load(); }, config.timings.connect_stop_poll};
    std::optional<LinkResult<Session>> connected =
        connect_unless_ending(*runtime, plan, code_question.asking(on_status, on_code), stop_watch);
    code_question.close();
    if (!connected) {
        return unexpected(make_cast_error("stopped", kStoppedMessage));
    }
    if (!*connected) {
        return unexpected(link_error_to_cast_error(connected->error()));
    }
    Session session = std::move(*connected).value();
    const bool hevc = session.codec() == "h265";

    send(cast_event::Casting{session.receiver_name(), size.width, size.height,
                             hevc ? "h265" : "h264"});
    std::unique_ptr<KeepAwake> keep_awake = platform.keep_awake();
    send(cast_event::Bitrate{config.bitrate});

    const Instant streaming_start = Clock::now();
    auto cast =
        std::make_shared<CastShared>(config, on_status, stop, params, switches, streaming_start,
                                     size.width, size.height, hevc, readiness);
    const bool with_sound = sound_encoder && session.audio_accepted();
    cast->session_slot.session.emplace(std::move(session));
    cast->time_link_writes(*cast->session_slot.session);

    // Joined however this thread leaves: the source loop is declared over first, so the supervisor
    // ends the cast and delivers the result even when this thread is unwinding.
    struct SupervisorJoin {
        CastShared& cast;
        std::thread thread;
        ~SupervisorJoin() {
            cast.loop_done.store(true);
            if (thread.joinable()) {
                thread.join();
            }
        }
    } supervisor{*cast, {}};
    {
        using Role = CastThreads::Role;
        const ThreadStarter& starter = platform.start_thread;
        CastThreads helpers(cast);
        try {
            // Started in this order; the supervisor joins pacing, network, sound and lock watch.
            if (with_sound) {
                helpers.add(Role::Sound, spawn_engine_thread(
                                             "tovimar-sound",
                                             [cast, encoder = std::move(*sound_encoder),
                                              sound = platform.sound]() mutable {
                                                 audio_capture_loop(cast, std::move(encoder),
                                                                    sound);
                                             },
                                             starter));
                sound_encoder.reset();
            }
            helpers.add(Role::LockWatch, spawn_engine_thread(
                                             "tovimar-lock",
                                             [cast, probe = platform.screen_lock()]() mutable {
                                                 lock_watch_loop(cast, std::move(probe));
                                             },
                                             starter));
            helpers.add(Role::Pacing,
                        spawn_engine_thread(
                            "tovimar-pacing", [cast] { frame_pacing_loop(cast); }, starter));
            helpers.add(Role::Network, spawn_engine_thread(
                                           "tovimar-network",
                                           [cast, runtime, plan = std::move(plan)]() mutable {
                                               network_watch_loop(cast, runtime, std::move(plan));
                                           },
                                           starter));
            supervisor.thread = spawn_engine_thread(
                "tovimar-superv",
                [cast, runtime, result, helpers = std::move(helpers)]() mutable {
                    supervise_loop(cast, runtime, std::move(result), std::move(helpers));
                },
                starter);
        } catch (const BrokenInvariant& failure) {
            // What started is stopped and joined here (a failed supervisor start has already done
            // so with the threads it was given), and the cast ends with the failure.
            {
                std::lock_guard lock(cast->pipeline.mutex);
                record_error(cast->pipeline.state, make_cast_error("other", failure.what()));
            }
            finish_cast(cast, *runtime, result, std::move(helpers));
            return {};
        }
    }
    result.release();  // the supervisor delivers the result from now on; our sender is not needed

    SourceLoopEnd loop_end =
        run_source_loop(cast, *platform.capture, std::move(first_capture), *switch_slot);
    {
        std::lock_guard lock(cast->pipeline.mutex);
        PipelineState& p = cast->pipeline.state;
        if (loop_end.failure && !p.error) {
            p.error = make_cast_error("capture", loop_end.failure->display());
        }
        if (loop_end.source_gone && !p.end_reason) {
            p.end_reason = kSourceWentAway;
        }
    }
    cast->loop_done.store(true);
    supervisor.thread.join();

    // The session (if the supervisor could not close it) goes before the runtime that carries it.
    {
        std::lock_guard lock(cast->session_slot.mutex);
        cast->session_slot.session.reset();
    }
    return {};
}

}  // namespace tovimar
