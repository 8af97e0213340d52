#include "core/capture/portal/pipewire_stream.hpp"

#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/capture/portal/stream_format.hpp"

namespace tovimar {
namespace {

// The compositor is offered this many pictures for each least distance between hand-overs (four
// times the cast's rate). A compositor held to the cast's own pace copies on a grid of its own, so
// a picture drawn just after a copy waits most of an interval for the next one (measured on the
// headless session at 30 fps: 20 ms more at the median than uncapped); at four times the rate that
// wait is a few milliseconds, and a fast screen still does not copy every refresh for nothing.
constexpr int kOfferedPerLeastDistance = 3;

using SteadyClock = std::chrono::steady_clock;

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A DMA-BUF mapped for reading while one picture is handed over.
class MappedDmaBuf {
  public:
    MappedDmaBuf(int fd, std::size_t length) : fd_(fd), length_(length) {
        void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            return;
        }
        address_ = static_cast<const std::uint8_t*>(address);
        sync(DMA_BUF_SYNC_START);
    }
    ~MappedDmaBuf() {
        if (address_ != nullptr) {
            sync(DMA_BUF_SYNC_END);
            munmap(const_cast<std::uint8_t*>(address_), length_);
        }
    }
    MappedDmaBuf(const MappedDmaBuf&) = delete;
    MappedDmaBuf& operator=(const MappedDmaBuf&) = delete;
    const std::uint8_t* data() const { return address_; }

  private:
    void sync(std::uint64_t when) const {
        dma_buf_sync request{};
        request.flags = when | DMA_BUF_SYNC_READ;
        while (ioctl(fd_, DMA_BUF_IOCTL_SYNC, &request) < 0 &&
               (errno == EINTR || errno == EAGAIN)) {
        }
    }

    int fd_;
    std::size_t length_;
    const std::uint8_t* address_ = nullptr;
};

}  // namespace

struct PipeWireStream::Loop {
    PipeWireStream* owner = nullptr;
    CaptureHandler* handler = nullptr;
    std::uint32_t node_id = 0;

    pw_thread_loop* thread_loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    spa_hook stream_listener{};

    // Loop thread only.
    std::optional<NegotiatedFormat> format;
    PixelOrder order = PixelOrder::BlueFirst;
    bool streamed = false;  // the stream got as far as running
    // The stream runs now; a picture has been handed over.
    bool streaming = false;
    bool delivered = false;
    std::vector<std::uint8_t> swapped;
    // The newest picture, held until the frame limiter and the encoder can take it.
    pw_buffer* held = nullptr;
    SteadyClock::time_point held_arrived{};
    spa_source* hold_timer = nullptr;
    // Signalled by the engine when its encoder took the last picture: the held picture, kept
    // while the encoder was busy, goes then. Without it, pictures are not held for the encoder.
    spa_source* sink_ready_event = nullptr;
    SinkReadiness::Waker sink_waker;

    ~Loop() {
        sink_waker = SinkReadiness::Waker();  // no signal after this
        if (thread_loop != nullptr) {
            pw_thread_loop_lock(thread_loop);
        }
        if (hold_timer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(thread_loop), hold_timer);
        }
        if (sink_ready_event != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(thread_loop), sink_ready_event);
        }
        if (stream != nullptr) {
            if (held != nullptr) {
                pw_stream_queue_buffer(stream, held);
                held = nullptr;
            }
            spa_hook_remove(&stream_listener);
            pw_stream_disconnect(stream);
            pw_stream_destroy(stream);
        }
        if (registry != nullptr) {
            spa_hook_remove(&registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core != nullptr) {
            spa_hook_remove(&core_listener);
            pw_core_disconnect(core);
        }
        if (thread_loop != nullptr) {
            pw_thread_loop_unlock(thread_loop);
            pw_thread_loop_stop(thread_loop);
        }
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        if (thread_loop != nullptr) {
            pw_thread_loop_destroy(thread_loop);
        }
    }

    // Tells the owner the size of the pictures to come while the running stream has sent none.
    void tell_silent_size() {
        if (streaming && format && !delivered) {
            owner->mark_silent_size(FrameExtent{format->width, format->height});
        } else {
            owner->mark_silent_size(std::nullopt);
        }
    }

    void ended(const char* why) {
        if (streamed) {
            owner->mark_gone();
        } else {
            owner->mark_failed(std::string("the shared screen's stream failed: ") + why);
        }
    }

    // Where a buffer's picture lies: everything needed to read it, checked but not yet mapped.
    struct BufferPicture {
        bool dma_buf = false;
        bool map_here = false;  // a DMA-BUF read through its descriptor
        const spa_data* data = nullptr;
        std::uint64_t size = 0;  // of the readable region, from its start
        std::uint32_t stride = 0;
        PictureArea area;
    };

    // The picture a buffer carries; nothing for a buffer without one (no format yet, nothing new
    // in it, marked corrupted, or rows that do not fit).
    std::optional<BufferPicture> picture_in(const spa_buffer& buffer) const {
        if (!format || buffer.n_datas < 1) {
            return std::nullopt;
        }
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
            return std::nullopt;
        }
        const spa_data& data = buffer.datas[0];
        BufferPicture picture;
        picture.dma_buf = data.type == SPA_DATA_DmaBuf;
        picture.data = &data;
        if (data.chunk == nullptr ||
            !chunk_has_picture(picture.dma_buf, data.chunk->size, data.maxsize) ||
            (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
            return std::nullopt;
        }
        const std::uint32_t full_width = format->width;
        const std::uint32_t full_height = format->height;
        picture.stride = data.chunk->stride > 0 ? static_cast<std::uint32_t>(data.chunk->stride)
                                                : full_width * 4;
        picture.size = readable_size(picture.dma_buf, data.maxsize, data.chunk->offset,
                                     picture.stride, full_height);
        if (picture.size > std::numeric_limits<std::size_t>::max() - data.mapoffset) {
            return std::nullopt;
        }
        // A DMA-BUF that PipeWire did not map (or mapped without a size, so without any of its
        // rows) is mapped here, through its descriptor.
        picture.map_here = picture.dma_buf && (data.maxsize == 0 || data.data == nullptr);
        if ((picture.map_here ? data.fd < 0 : data.data == nullptr) ||
            !rows_fit(picture.size, data.chunk->offset, picture.stride, full_width, full_height)) {
            return std::nullopt;
        }
        // Only the marked area of a larger picture (a window's stream), where the producer marks
        // one.
        std::optional<spa_region> crop;
        if (const auto* meta = static_cast<const spa_meta_region*>(
                spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            crop = meta->region;
        }
        picture.area = cropped_area(full_width, full_height, crop);
        return picture;
    }

    // Hands the buffer's picture to the engine; its answer (Taken for a buffer without one).
    SinkAnswer deliver(const spa_buffer& buffer, SteadyClock::time_point arrived,
                       SteadyClock::time_point read_started) {
        if (handler->stop_requested()) {
            return SinkAnswer::Stop;
        }
        const std::optional<BufferPicture> picture = picture_in(buffer);
        if (!picture) {
            return SinkAnswer::Taken;
        }
        const spa_data& data = *picture->data;
        std::optional<MappedDmaBuf> mapped;
        const std::uint8_t* region = static_cast<const std::uint8_t*>(data.data);
        if (picture->map_here) {
            mapped.emplace(static_cast<int>(data.fd), std::size_t{data.mapoffset} + picture->size);
            if (mapped->data() == nullptr) {
                // Unreadable: a cast that counted on this picture starts with the one it kept.
                handler->kept_change_unreadable();
                return SinkAnswer::Taken;
            }
            region = mapped->data() + data.mapoffset;
        }
        const std::uint32_t stride = picture->stride;
        const std::uint32_t width = picture->area.width;
        const std::uint32_t height = picture->area.height;
        const std::uint8_t* pixels = region + data.chunk->offset +
                                     std::size_t{stride} * picture->area.y +
                                     std::size_t{picture->area.x} * 4;
        // A held picture's hold counts as the wait before its read.
        FrameTiming timing{arrived, read_started, read_started};
        if (!delivered) {
            delivered = true;
            tell_silent_size();
        }
        if (order == PixelOrder::RedFirst) {
            copy_swapping_red_blue(pixels, stride, width, height, swapped);
            timing.read_ended = SteadyClock::now();
            return handler->deliver(swapped.data(), width * 4, width, height, timing);
        }
        timing.read_ended = SteadyClock::now();
        return handler->deliver(pixels, stride, width, height, timing);
    }

    // Hands the picture over and gives its buffer back; a picture the frame limiter did not take
    // (its instant moved later after we looked) is kept instead, unread, and handed over again
    // from the limiter's instant.
    void hand_over(pw_buffer* buffer, SteadyClock::time_point arrived) {
        if (deliver(*buffer->buffer, arrived, SteadyClock::now()) == SinkAnswer::NotTaken &&
            hold_timer_made()) {
            hold(buffer, arrived, due(SteadyClock::now()));
            return;
        }
        pw_stream_queue_buffer(stream, buffer);
    }

    // Keeps `buffer` (the newest picture) until `until`, when the hold timer hands it over.
    void hold(pw_buffer* buffer, SteadyClock::time_point arrived, SteadyClock::time_point until) {
        if (!hold_timer_made()) {
            hand_over(buffer, arrived);  // no timer: better early than never
            return;
        }
        pw_loop* loop = pw_thread_loop_get_loop(thread_loop);
        held = buffer;
        held_arrived = arrived;
        const auto since_start = until.time_since_epoch();  // CLOCK_MONOTONIC, as the loop's timers
        timespec value{};
        value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
        value.tv_nsec = (since_start - std::chrono::seconds(value.tv_sec)).count();
        timespec once{};
        pw_loop_update_timer(loop, hold_timer, &value, &once, true);
    }

    bool hold_timer_made() {
        if (hold_timer == nullptr) {
            hold_timer =
                pw_loop_add_timer(pw_thread_loop_get_loop(thread_loop), &Loop::on_hold_timer, this);
        }
        return hold_timer != nullptr;
    }

    // True while the engine's encoder has not taken the last picture: a picture handed over now
    // would only replace it unseen, so the newest is held (its buffer unread) until it has.
    bool sink_busy() const { return sink_ready_event != nullptr && !handler->sink_ready(); }

    // The soonest a picture ready at `ready` may be handed over: the engine's frame limiter would
    // refuse it sooner, and its change would be lost on a screen that then stands still.
    SteadyClock::time_point due(SteadyClock::time_point ready) const {
        return std::max(ready, handler->sink_takes_from());
    }

    // Hands the held picture over when both the frame limiter and the encoder allow.
    void hand_over_held() {
        if (held == nullptr || sink_busy()) {
            return;  // the encoder's news, or a newer picture, comes later
        }
        const SteadyClock::time_point now = SteadyClock::now();
        const SteadyClock::time_point due = this->due(now);
        if (due > now) {
            hold(std::exchange(held, nullptr), held_arrived, due);
            return;
        }
        pw_buffer* buffer = std::exchange(held, nullptr);
        hand_over(buffer, held_arrived);
    }

    static void on_hold_timer(void* data, std::uint64_t) {
        static_cast<Loop*>(data)->hand_over_held();
    }

    static void on_sink_ready(void* data, std::uint64_t) {
        static_cast<Loop*>(data)->hand_over_held();
    }

    static void on_remove_buffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<Loop*>(data);
        if (self->held == buffer) {
            self->held = nullptr;  // the producer took it back (a new format): nothing to show
            // Had the cast counted on it (kept while the receiver connected), it starts with the
            // picture it kept, and the stream's next picture follows.
            self->handler->kept_change_unreadable();
        }
    }

    static void on_process(void* data) {
        auto* self = static_cast<Loop*>(data);
        const auto arrived = SteadyClock::now();
        // The newest buffer that carries a picture wins; every other goes straight back. One
        // without a picture (nothing new, marked corrupted) never takes a held picture's place:
        // on a screen that then stands still, the held change would never be sent.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (!self->picture_in(*next->buffer)) {
                pw_stream_queue_buffer(self->stream, next);
                continue;
            }
            if (newest != nullptr) {
                pw_stream_queue_buffer(self->stream, newest);
            }
            newest = next;
        }
        if (newest == nullptr) {
            return;
        }
        // The wait before the read counts from the first picture held, as a change's first
        // sighting on X11.
        SteadyClock::time_point first_arrived = arrived;
        if (self->held != nullptr) {
            // A newer picture replaces the held one, and keeps its turn.
            first_arrived = self->held_arrived;
            pw_stream_queue_buffer(self->stream, std::exchange(self->held, nullptr));
        }
        if (self->sink_busy()) {
            self->held = newest;
            self->held_arrived = first_arrived;
            // Paused while the receiver connects: this newest picture goes the moment the cast
            // resumes us, and the cast counts on it instead of the one it kept.
            self->handler->keep_for_resume();
            return;
        }
        const SteadyClock::time_point due = self->due(arrived);
        if (due > arrived) {
            self->hold(newest, first_arrived, due);
            return;
        }
        self->hand_over(newest, first_arrived);
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Loop*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) {
            return;
        }
        std::optional<NegotiatedFormat> negotiated = read_negotiated_format(param);
        std::optional<PixelOrder> order =
            negotiated ? pixel_order(negotiated->format) : std::nullopt;
        if (!order || (negotiated->dma_buf && negotiated->modifier != kLinearModifier)) {
            pw_stream_set_error(self->stream, -EINVAL, "a picture format that was not asked for");
            return;
        }
        self->format = negotiated;
        self->order = *order;
        self->tell_silent_size();
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        std::vector<const spa_pod*> params = buffer_params(builder, *negotiated);
        pw_stream_update_params(self->stream, params.data(),
                                static_cast<std::uint32_t>(params.size()));
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                                 const char* error) {
        auto* self = static_cast<Loop*>(data);
        switch (state) {
            case PW_STREAM_STATE_STREAMING:
                self->streamed = true;
                self->streaming = true;
                self->tell_silent_size();
                break;
            case PW_STREAM_STATE_PAUSED:
                self->streaming = false;
                self->tell_silent_size();
                break;
            case PW_STREAM_STATE_ERROR:
                self->ended(error != nullptr ? error : "unknown error");
                break;
            case PW_STREAM_STATE_UNCONNECTED:
                self->ended("disconnected");
                break;
            default:
                break;
        }
    }

    static void on_global_removed(void* data, std::uint32_t id) {
        auto* self = static_cast<Loop*>(data);
        if (id == self->node_id) {
            self->streamed = true;  // the shared node existed: its removal ends the sharing
            self->ended("removed");
        }
    }

    static void on_core_error(void* data, std::uint32_t id, int, int result, const char* message) {
        auto* self = static_cast<Loop*>(data);
        if (id == PW_ID_CORE && result == -EPIPE) {
            self->ended(message != nullptr ? message : "PipeWire went away");
        }
    }
};

Result<std::unique_ptr<PipeWireStream>, std::string> PipeWireStream::open(
    int pipewire_fd, std::uint32_t node_id, CaptureHandler& handler,
    std::chrono::nanoseconds least_distance, std::function<void()> on_change) {
    init_pipewire_once();
    std::unique_ptr<PipeWireStream> stream(new PipeWireStream());
    stream->on_change_ = std::move(on_change);
    auto loop = std::make_unique<Loop>();
    loop->owner = stream.get();
    loop->handler = &handler;
    loop->node_id = node_id;

    loop->thread_loop = pw_thread_loop_new("tovimar-pipewire", nullptr);
    if (loop->thread_loop == nullptr) {
        close(pipewire_fd);
        return unexpected(std::string("cannot start PipeWire's loop: ") + std::strerror(errno));
    }
    loop->context = pw_context_new(pw_thread_loop_get_loop(loop->thread_loop), nullptr, 0);
    if (loop->context == nullptr || pw_thread_loop_start(loop->thread_loop) < 0) {
        close(pipewire_fd);
        return unexpected(std::string("cannot start PipeWire's loop: ") + std::strerror(errno));
    }

    static const pw_core_events core_events = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Loop::on_core_error;
        return events;
    }();
    static const pw_registry_events registry_events = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global_remove = &Loop::on_global_removed;
        return events;
    }();
    static const pw_stream_events stream_events = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Loop::on_state_changed;
        events.param_changed = &Loop::on_param_changed;
        events.process = &Loop::on_process;
        events.remove_buffer = &Loop::on_remove_buffer;
        return events;
    }();

    pw_thread_loop_lock(loop->thread_loop);
    pw_loop* events = pw_thread_loop_get_loop(loop->thread_loop);
    loop->sink_ready_event = pw_loop_add_event(events, &Loop::on_sink_ready, loop.get());
    if (loop->sink_ready_event != nullptr) {
        loop->sink_waker = handler.wake_when_sink_ready(
            [events, event = loop->sink_ready_event] { pw_loop_signal_event(events, event); });
    }
    std::string failure;
    loop->core = pw_context_connect_fd(loop->context, pipewire_fd, nullptr, 0);
    if (loop->core == nullptr) {
        failure = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
    } else {
        pw_core_add_listener(loop->core, &loop->core_listener, &core_events, loop.get());
        loop->registry = pw_core_get_registry(loop->core, PW_VERSION_REGISTRY, 0);
        if (loop->registry != nullptr) {
            pw_registry_add_listener(loop->registry, &loop->registry_listener, &registry_events,
                                     loop.get());
        }
        loop->stream =
            pw_stream_new(loop->core, "Tovimar screen capture",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (loop->stream == nullptr) {
            failure = std::string("cannot make a PipeWire stream: ") + std::strerror(errno);
        } else {
            pw_stream_add_listener(loop->stream, &loop->stream_listener, &stream_events,
                                   loop.get());
            std::uint8_t storage[4096];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
            std::vector<const spa_pod*> formats =
                offered_formats(builder, fastest_rate(least_distance / kOfferedPerLeastDistance));
            const int connected =
                pw_stream_connect(loop->stream, PW_DIRECTION_INPUT, node_id,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                               PW_STREAM_FLAG_MAP_BUFFERS),
                                  formats.data(), static_cast<std::uint32_t>(formats.size()));
            if (connected < 0) {
                failure = std::string("cannot connect to the shared screen's stream: ") +
                          std::strerror(-connected);
            }
        }
    }
    pw_thread_loop_unlock(loop->thread_loop);
    if (!failure.empty()) {
        return unexpected(std::move(failure));
    }
    stream->loop_ = std::move(loop);
    return stream;
}

PipeWireStream::~PipeWireStream() {
    loop_.reset();  // disconnects under the loop's lock, then ends its thread
}

std::optional<std::string> PipeWireStream::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

std::optional<FrameExtent> PipeWireStream::silent_size() const {
    const std::uint64_t packed = silent_size_.load();
    if (packed == 0) {
        return std::nullopt;
    }
    return FrameExtent{static_cast<std::uint32_t>(packed >> 32),
                       static_cast<std::uint32_t>(packed)};
}

void PipeWireStream::mark_silent_size(std::optional<FrameExtent> size) {
    const std::uint64_t packed =
        size ? (std::uint64_t{size->width} << 32) | size->height : std::uint64_t{0};
    if (silent_size_.exchange(packed) != packed && packed != 0 && on_change_) {
        on_change_();
    }
}

void PipeWireStream::mark_gone() {
    if (!gone_.exchange(true) && on_change_) {
        on_change_();
    }
}

void PipeWireStream::mark_failed(std::string text) {
    {
        std::lock_guard lock(failure_mutex_);
        if (failure_) {
            return;
        }
        failure_ = std::move(text);
    }
    if (on_change_) {
        on_change_();
    }
}

}  // namespace tovimar
