/*
 * Records PulseAudio output into mixer_, either one monitor stream per playing sink input of the
 * chosen processes or one stream on the default output's monitor. In per-stream mode it subscribes
 * to sink-input events, lists existing inputs, and passes each to consider. consider filters by
 * process tree and opens or reopens a recording stream. on_readable feeds each stream's bytes into
 * the mixer under its mixer id, and drain mixes them on the capturing thread. streams_, pending_,
 * listing_failed_ and mixer_ are touched from mainloop callbacks and the capturing thread, always
 * under the connection's lock.
 */
#include "core/capture/pulse/pulse_recording.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "core/capture/pulse/process_tree.hpp"

namespace tovimar::pulse {
namespace {

// The name PulseAudio gives the monitor of whatever sink is the default one.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// Names other programs (pavucontrol, pactl) show for our record streams.
constexpr const char* kWindowStreamName = "Tovimar cast sound";
constexpr const char* kDefaultOutputStreamName = "Tovimar cast sound (all output)";

// Reads the application process id property. A missing value, non-digits, trailing text or 0 gives
// nothing, so "1234x" is not read as 1234.
std::optional<std::uint32_t> process_of(const pa_sink_input_info& info) {
    const char* text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || last != end || pid == 0) {
        return std::nullopt;
    }
    return pid;
}

// A failed or terminated stream will deliver nothing more.
bool stream_ended(pa_stream* stream) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

}  // namespace

// Nothing is opened until start_per_stream or start_default_output runs.
PulseRecording::PulseRecording(PulseConnection& connection, SoundTarget target,
                               std::uint32_t own_pid, std::chrono::milliseconds fragment,
                               StreamMixerLimits mixer_limits)
    : connection_(connection),
      target_(target),
      own_pid_(own_pid),
      fragment_(fragment),
      mixer_(mixer_limits) {}

PulseRecording::~PulseRecording() {
    // Order matters: without the subscription callback no new lookups start, cancelled lookups no
    // longer call consider, and closing each stream unhooks its read callback before its Stream
    // entry is freed.
    PulseConnection::Lock lock(connection_);
    if (connection_.context() != nullptr) {
        pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
    }
    for (pa_operation* operation : pending_) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pending_.clear();
    while (!streams_.empty()) {
        close_stream(streams_.begin()->first);
    }
}

bool PulseRecording::wants_process(std::optional<std::uint32_t> pid) const {
    // With a target, only streams of the target or its descendants are taken, and an unknown
    // process is left out. Without one, everything outside our own process tree is taken.
    if (target_) {
        return pid && is_in_process_tree(*pid, *target_);
    }
    // A stream whose process we cannot tell is not ours: we always name our own.
    return !pid || !is_in_process_tree(*pid, own_pid_);
}

WaitOutcome PulseRecording::start_per_stream(std::chrono::steady_clock::time_point deadline,
                                             const SoundCaptureTimings& timings,
                                             const SoundStopCheck& should_stop) {
    bool subscribed = false;
    pa_operation* subscribe = nullptr;
    {
        PulseConnection::Lock lock(connection_);
        pa_context_set_subscribe_callback(connection_.context(), &on_subscription, this);
        // subscribed lives on this frame and is written on the mainloop thread. wait_for either
        // sees the operation finish or cancels it, so no write lands after this function returns.
        subscribe = pa_context_subscribe(
            connection_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
            [](pa_context*, int success, void* flag) { *static_cast<bool*>(flag) = success != 0; },
            &subscribed);
    }
    WaitOutcome outcome = connection_.wait_for(subscribe, deadline, timings, should_stop);
    if (outcome != WaitOutcome::Done) {
        return outcome;
    }
    if (!subscribed) {
        return WaitOutcome::Failed;
    }

    pa_operation* listing = nullptr;
    {
        PulseConnection::Lock lock(connection_);
        // The callback runs once per sink input with eol 0, then once with eol positive at the
        // end, or with eol negative on error.
        listing = pa_context_get_sink_input_info_list(
            connection_.context(),
            [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                auto* recording = static_cast<PulseRecording*>(self);
                if (eol < 0) {
                    recording->listing_failed_ = true;
                } else if (eol == 0 && info != nullptr) {
                    recording->consider(*info);
                }
            },
            this);
    }
    outcome = connection_.wait_for(listing, deadline, timings, should_stop);
    if (outcome != WaitOutcome::Done) {
        return outcome;
    }
    {
        PulseConnection::Lock lock(connection_);
        if (listing_failed_) {
            return WaitOutcome::Failed;
        }
    }
    // A server that accepts single-stream recording but cannot do it fails every such stream:
    // wait until the first streams run or fail, and count "all failed" as not available here.
    outcome = connection_.wait_until(
        [this] {
            return std::none_of(streams_.begin(), streams_.end(), [](const auto& entry) {
                return pa_stream_get_state(entry.second->stream) == PA_STREAM_CREATING;
            });
        },
        deadline, timings, should_stop);
    if (outcome != WaitOutcome::Done) {
        return outcome;
    }
    PulseConnection::Lock lock(connection_);
    // No streams at all is Done: nothing playing yet is not a failure.
    const bool all_failed =
        !streams_.empty() && std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
            return pa_stream_get_state(entry.second->stream) == PA_STREAM_FAILED;
        });
    return all_failed ? WaitOutcome::Failed : WaitOutcome::Done;
}

Result<WaitOutcome, CaptureError> PulseRecording::start_default_output(
    const SoundCaptureTimings& timings, const SoundStopCheck& should_stop) {
    // This mode has its own deadline, counted from now, rather than the caller's.
    const auto deadline = std::chrono::steady_clock::now() + timings.setup_limit;
    pa_stream* stream = nullptr;
    {
        PulseConnection::Lock lock(connection_);
        // Marks the mode so drain reports an error once this single stream is gone.
        default_output_ = true;
        // An invalid sink input index selects the whole-output path, recording from the named
        // default monitor.
        Stream* opened = open_stream(PA_INVALID_INDEX, PA_INVALID_INDEX, kDefaultMonitor);
        if (opened == nullptr) {
            return unexpected(CaptureError::failed("cannot record the default output: " +
                                                   connection_.last_error()));
        }
        stream = opened->stream;
    }
    const WaitOutcome outcome = connection_.wait_until(
        [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline, timings,
        should_stop);
    if (outcome == WaitOutcome::TimedOut) {
        return unexpected(
            CaptureError::failed("the sound server did not open the default output within " +
                                 std::to_string(timings.setup_limit.count()) + " ms"));
    }
    PulseConnection::Lock lock(connection_);
    // Stopped falls through to here: it returns Stopped only if the stream is already ready, and
    // is otherwise reported as an error.
    if (outcome == WaitOutcome::Failed || pa_stream_get_state(stream) != PA_STREAM_READY) {
        return unexpected(
            CaptureError::failed("cannot record the default output: " + connection_.last_error()));
    }
    return outcome;
}

// On error out is cleared, so the caller never mixes stale samples. Operations are pruned and
// ended streams closed before mixing, so their mixer inputs are removed first.
Result<void, CaptureError> PulseRecording::drain(std::vector<float>& out) {
    PulseConnection::Lock lock(connection_);
    if (!connection_.context_alive()) {
        out.clear();
        return unexpected(CaptureError::failed("the connection to the sound server was lost: " +
                                               connection_.last_error()));
    }
    forget_finished_operations();
    close_ended_streams();
    if (default_output_ && streams_.empty()) {
        out.clear();
        return unexpected(CaptureError::failed("recording the default output stopped: " +
                                               connection_.last_error()));
    }
    mixer_.mix_into(out);
    return {};
}

// Runs on the mainloop thread with the lock held. Only sink-input events matter.
void PulseRecording::on_subscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        return;
    }
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // Ids are collected first because close_stream erases from streams_, which would
        // invalidate the loop.
        std::vector<std::uint32_t> ended;
        for (const auto& [id, stream] : recording->streams_) {
            if (stream->sink_input == index) {
                ended.push_back(id);
            }
        }
        for (std::uint32_t id : ended) {
            recording->close_stream(id);
        }
        return;
    }
    // A new stream, or one that changed (it may have moved to another output): look it up.
    pa_operation* lookup = pa_context_get_sink_input_info(context, index, &on_sink_input, self);
    if (lookup != nullptr) {
        recording->pending_.push_back(lookup);
    }
}

void PulseRecording::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol,
                                   void* self) {
    // eol < 0: the stream ended before we could look at it; nothing to record.
    if (eol == 0 && info != nullptr) {
        static_cast<PulseRecording*>(self)->consider(*info);
    }
}

// entry is the Stream registered in open_stream. It stays valid because close_stream unhooks this
// callback before the Stream is freed.
void PulseRecording::on_readable(pa_stream* stream, std::size_t, void* entry) {
    auto* recorded = static_cast<Stream*>(entry);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t length = 0;
        // Each peeked fragment must be dropped before the next one can be peeked. A zero length
        // means nothing more is buffered.
        if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) {
            return;
        }
        if (data != nullptr) {
            recorded->owner->mixer_.push_bytes(
                recorded->mixer_id, std::span(static_cast<const std::byte*>(data), length));
        } else {
            recorded->owner->mixer_.push_silence(recorded->mixer_id, length);  // a hole
        }
        pa_stream_drop(stream);
    }
}

// Lookups can repeat for the same sink input. A stream already recorded on the same sink and still
// live is left alone.
void PulseRecording::consider(const pa_sink_input_info& info) {
    if (!wants_process(process_of(info))) {
        return;
    }
    std::optional<std::uint32_t> recorded;
    for (const auto& [id, stream] : streams_) {
        if (stream->sink_input == info.index) {
            recorded = id;
        }
    }
    if (recorded) {
        const Stream& stream = *streams_.at(*recorded);
        if (stream.sink == info.sink && !stream_ended(stream.stream)) {
            return;
        }
        close_stream(*recorded);  // it moved to another output or its recording ended
    }
    // When the process check passes but the server refuses the stream, that is recorded as a
    // listing failure.
    if (open_stream(info.index, info.sink, nullptr) == nullptr) {
        listing_failed_ = true;  // the server cannot record single streams
    }
}

PulseRecording::Stream* PulseRecording::open_stream(std::uint32_t sink_input, std::uint32_t sink,
                                                    const char* device) {
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, kSoundFramesPerSecond,
                                       static_cast<std::uint8_t>(kSoundChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    // PA_INVALID_INDEX as sink input is the whole-output case. Only single-stream recordings are
    // bound to one sink input through the monitor-stream call.
    const bool whole_output = sink_input == PA_INVALID_INDEX;
    pa_stream* stream = pa_stream_new(connection_.context(),
                                      whole_output ? kDefaultOutputStreamName : kWindowStreamName,
                                      &sample_format, &map);
    if (stream == nullptr) {
        return nullptr;
    }
    if (!whole_output && pa_stream_set_monitor_stream(stream, sink_input) < 0) {
        pa_stream_unref(stream);
        return nullptr;
    }
    // The Stream is heap-allocated so the address handed to the read callback stays fixed as the
    // map changes. Mixer ids come from a counter and key streams_.
    auto entry = std::make_unique<Stream>(Stream{this, next_mixer_id_++, sink_input, sink, stream});
    pa_stream_set_read_callback(stream, &on_readable, entry.get());

    pa_buffer_attr attributes;
    // Each −1 leaves that value to the server. fragsize asks for fragment_ milliseconds of float
    // samples per read, that is milliseconds × frames per second × channels × 4 bytes ÷ 1000.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(fragment_.count()) * PA_USEC_PER_MSEC, &sample_format));
    // ADJUST_LATENCY lets the fragment size set the server's latency. Single-stream recordings are
    // not moved by the server, and consider reopens them when their input changes sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (whole_output ? 0 : PA_STREAM_DONT_MOVE));
    // The read callback is unhooked before unref. The entry is freed on return without ever
    // reaching the mixer or streams_.
    if (pa_stream_connect_record(stream, device, &attributes, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return nullptr;
    }
    mixer_.add_stream(entry->mixer_id);
    Stream* opened = entry.get();
    streams_.emplace(entry->mixer_id, std::move(entry));
    return opened;
}

void PulseRecording::close_stream(std::uint32_t mixer_id) {
    const auto found = streams_.find(mixer_id);
    // An unknown id is ignored, so closing twice is harmless.
    if (found == streams_.end()) {
        return;
    }
    pa_stream* stream = found->second->stream;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // An ended stream is only released, not disconnected again.
    if (!stream_ended(stream)) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    mixer_.remove_stream(mixer_id);
    streams_.erase(found);
}

// Finished or cancelled lookups are released. Running ones stay for the destructor to cancel.
void PulseRecording::forget_finished_operations() {
    std::erase_if(pending_, [](pa_operation* operation) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            return false;
        }
        pa_operation_unref(operation);
        return true;
    });
}

void PulseRecording::close_ended_streams() {
    // Collected before closing, since close_stream erases from streams_.
    std::vector<std::uint32_t> ended;
    for (const auto& [id, stream] : streams_) {
        if (stream_ended(stream->stream)) {
            ended.push_back(id);
        }
    }
    for (std::uint32_t id : ended) {
        close_stream(id);
    }
}

}  // namespace tovimar::pulse
