// The state that the threads of one cast share, and who may touch what.
//
// Threads of one cast (all run inside the engine's thread guard, engine_thread.hpp):
//
//   thread           body (file)                         owns                   takes
//   ---------------  ----------------------------------  ---------------------  ----------------
//   tovimar-cast     run_cast (cast_run), source loop    config, keep-awake,    hand-over;
//                    (capture_run)                       each capture run (the  switch slot;
//                                                        first from before the  audio target;
//                                                        connection on)         Pipeline; mailbox
//   tovimar-code     the code callback (code_prompt)     one pairing question   -
//   capture thread   the first run's hand-over           its NV12 buffer; the   hand-over, then
//                    (picture_hand_over), frame sink     kept first picture     mailbox
//                    (frame_sink): frame limiter,
//                    conversion, hand-over
//   tovimar-pacing   frame_pacing_loop (frame_pacing):   the video encoder      Pipeline, session,
//                    the encode thread: new pictures,    (inside Pipeline)      mailbox
//                    repeats, the session's events
//   tovimar-sound    audio_capture_loop (sound_thread)   the AAC encoder        audio target;
//                                                                               session
//   tovimar-lock     lock_watch_loop (screen_lock_watch) the screen-lock probe  -
//   tovimar-network  network_watch_loop (network_watch)  the connect plan       Pipeline, session;
//                                                                               session alone to
//                                                                               close
//   tovimar-superv   supervise_loop (supervisor)         the runtime, result    Pipeline, mailbox;
//                                                        sender, the helper     session alone
//                                                        threads (cast_threads)
//   tovimar-link     link writer and reader (runtime)    the session's socket   -
//
// Lock order: the Pipeline lock before the session slot's lock, everywhere; no thread takes them
// the other way round. The picture mailbox's lock is the innermost: taken last, and nothing is
// taken while it is held; the capture's thread takes it without the Pipeline lock, so a new
// picture never waits for an encode. The first capture's hand-over lock (picture_hand_over) is
// taken before the mailbox's (and before the Pipeline lock, which the frame sink takes only to
// record its own failure); no thread takes it while holding another. The switch slot and the audio
// target are each taken alone. The capture's back-pressure (the mailbox's SinkReadiness) has a
// lock of its own, taken after the mailbox's is let go and holding nothing but the capture's wake
// call, which only signals the capture's thread.
// The status callback is called with the Pipeline and session locks held by the pacing and
// network threads (Still, Bitrate, Receiver, Reconnected) and by the supervisor (Ended).
//
// Every field of `PipelineState` is read and written only with `Pipeline::mutex` held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/link/session.hpp"
#include "core/sender/bitrate_controller.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/cast_types.hpp"
#include "core/sender/encoder_choice.hpp"
#include "core/sender/picture_mailbox.hpp"
#include "core/sender/stage_timing.hpp"

namespace tovimar {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// What the frame sink and the pacing thread open encoders with; fixed for the cast.
struct EncoderParams {
    std::uint32_t width = 0;  // the encoded size
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t gop = 0;  // 2 x fps
    std::uint8_t choice = kAutomaticEncoder;
    // The processors the cast may use, read once when it starts (every encoder open uses them;
    // 0: read at each open).
    unsigned cores = 0;
};

// Switches for tests and diagnostics, read from the environment once, when the cast starts.
struct CastSwitches {
    // "TOVIMAR_FFMPEG_PROCESS" present: video goes through the external ffmpeg program.
    bool external_encoder = false;
    // "TOVIMAR_SIMULATE_CONGESTION" present: eight drops are recorded once, 5 s into the cast.
    bool simulate_congestion = false;

    static CastSwitches from_environment();
};

struct PipelineState {
    PipelineState(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                  std::chrono::nanoseconds frame_interval, bool hevc, Instant now);

    std::optional<ReceiverStats> receiver_stats;
    std::optional<VideoEncoder> encoder;     // absent: one is opened at the next picture
    std::vector<std::uint8_t> last_picture;  // NV12 at the encoded size, reused for the whole cast
    std::deque<Instant> submit_times;        // when each picture was handed to the encoder
    std::vector<double> encode_latencies_ms;
    BitrateController bitrate_controller;
    std::optional<CastError> error;          // a failure that ends the cast
    std::optional<std::string> end_reason;   // the receiver's end, or the source-gone text
    std::optional<std::string> lost_reason;  // why the link is lost; the network watch takes it
    std::optional<std::uint32_t> bitrate_changed;  // a new bitrate still to be announced
    Instant last_send;
    std::chrono::nanoseconds frame_interval;
    std::optional<Instant> last_forced_key;
    std::string encoder_name;
    std::uint64_t video_packets_sent = 0;
    std::uint64_t video_packets_dropped = 0;
    std::uint64_t repeated_frames = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t reconnects = 0;
    std::uint32_t repeat_count = 0;
    std::uint32_t bitrate_changes = 0;
    bool hevc = false;
    bool has_picture = false;  // last_picture holds a real picture
    bool last_was_repeat = false;
    bool still = false;
    bool force_keyframe = false;
    bool congestion_simulated = false;
};

struct Pipeline {
    std::mutex mutex;
    PipelineState state;
    template <class... A>
    explicit Pipeline(A&&... args) : state(std::forward<A>(args)...) {}
};

struct SessionSlot {
    std::mutex mutex;
    std::optional<Session> session;
};

// The process whose sound is captured; absent for everything but Tovimar's own sound.
struct AudioTargetSlot {
    std::mutex mutex;
    std::optional<std::uint32_t> pid;
};

// Everything of one cast that more than one thread sees, created by run_cast after the connection.
struct CastShared {
    CastShared(const CastConfig& config, StatusCallback status, StopFlag stop, EncoderParams params,
               CastSwitches switches, Instant streaming_start, std::uint32_t width,
               std::uint32_t height, bool hevc,
               std::shared_ptr<SinkReadiness> readiness = std::make_shared<SinkReadiness>());

    // Fixed for the cast.
    const CastTimings timings;
    const CastSwitches switches;
    const std::optional<std::chrono::milliseconds> time_limit;
    const Instant streaming_start;
    const std::chrono::nanoseconds frame_interval;
    const EncoderParams params;
    const CaptureSettings capture_settings;  // every capture run's
    const StatusCallback status;
    const StopFlag stop;

    std::atomic<bool> internal_stop{false};  // the engine's own stop, raised by the supervisor
    std::atomic<bool> loop_done{false};      // the cast thread's source loop is over
    std::atomic<std::uint64_t> audio_packet_count{0};

    Pipeline pipeline;
    // Taken pictures on their way from the capture's thread to the encode thread, with the frame
    // limiter's state and the arrival counters.
    PictureMailbox mailbox;
    SessionSlot session_slot;
    AudioTargetSlot audio_target;
    // Recorded by the capture and pacing threads and the link's writer without a lock (atomics).
    const std::shared_ptr<StageTiming> stage_timing = std::make_shared<StageTiming>();

    // Lets the stage timing hear when the session's writer has written each video packet.
    void time_link_writes(Session& session) const {
        session.on_video_written([timing = stage_timing](std::uint64_t pts) {
            timing->packet_written(pts, Clock::now());
        });
    }

    void send(CastEvent event) const {
        if (status) {
            status(std::move(event));
        }
    }
    bool stopping() const { return stop->load() || internal_stop.load(); }
    bool time_is_up(Instant now) const { return time_limit && now - streaming_start > *time_limit; }
    // The stop flag, the engine's own stop, or the time limit.
    bool should_end(Instant now) const { return stopping() || time_is_up(now); }
    bool should_end() const { return should_end(Clock::now()); }
    // How the pipeline opens its encoders: as the switches say, given up once the cast is ending.
    EncoderOpening encoder_opening() const;
};

// Microseconds from `start` to `now` (0 before the start).
inline std::uint64_t micros_since(Instant start, Instant now) {
    if (now <= start) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

}  // namespace tovimar
