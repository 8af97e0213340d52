// The shared screen's stream against a producer of our own on the session's PipeWire (the headless
// Wayland session's daemon and session manager): what is held while the engine's encoder is busy,
// and what may take a held picture's place.
#include "core/capture/portal/pipewire_stream.hpp"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovimar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;
constexpr std::uint32_t kStride = kWidth * 4;

// What the producer puts into its next buffer.
enum class Sent { Picture, NothingNew, Corrupted };

// A screen of one colour at a time, as a compositor's stream sends it: a driving output stream
// with shared-memory buffers, sending one buffer each time it is told to.
//
// PipeWire's output port puts each buffer its stream sends onto the link whether or not the
// consumer took the one before: a buffer sent before the consumer's stream ran in the cycle that
// carried the last one overwrites it there, and that picture never arrives. So the screen sends
// exactly one buffer per graph cycle and starts the next cycle only once the last is over:
//   - its process callback runs on the data thread, inside the trigger (PW_STREAM_FLAG_RT_PROCESS),
//     so the buffer is queued before the stream looks for one and goes out in that very cycle (a
//     callback on the main loop may run after the cycle has started without it; the buffer then
//     waits for a later trigger, behind which the next one can overtake the consumer);
//   - the stream tells a driver's cycle is over (trigger_done, on the main loop) when it is asked
//     for output at the cycle's end, after every follower, the consumer included, has run. It
//     also tells it for a cycle that carried nothing, so only a report made after the buffer was
//     queued counts: the callback then sends a mark to the main loop, behind any older report;
//   - a trigger is never repeated while a cycle that carried a picture to be held may still run.
// The screen's free buffers are taken in turn, so even when a buffer comes back to it while the
// consumer still keeps it, it is written again only after the seven others: the test sends far
// fewer than that while a picture is held.
class TestScreen {
  public:
    TestScreen() {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-screen", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            stream_ = pw_stream_new(
                core_, "test screen",
                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                  PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
        }
        if (stream_ != nullptr) {
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = &TestScreen::on_state_changed;
                e.param_changed = &TestScreen::on_param_changed;
                e.process = &TestScreen::on_process;
                e.trigger_done = &TestScreen::on_trigger_done;
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t storage[1024];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
            const spa_rectangle size{kWidth, kHeight};
            const spa_fraction variable{0, 1};
            const spa_fraction fastest{60, 1};
            const spa_fraction slowest{1, 1};
            const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
                SPA_FORMAT_VIDEO_maxFramerate,
                SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
            connected_ = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
                                                                        PW_STREAM_FLAG_MAP_BUFFERS |
                                                                        PW_STREAM_FLAG_RT_PROCESS),
                                           &format, 1) >= 0;
        }
        pw_thread_loop_unlock(loop_);
    }

    ~TestScreen() {
        pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    bool connected() const { return connected_; }

    // The stream's node, once the daemon has made it.
    std::optional<std::uint32_t> node_id() {
        for (int i = 0; i < 500; ++i) {
            pw_thread_loop_lock(loop_);
            const std::uint32_t id = pw_stream_get_node_id(stream_);
            pw_thread_loop_unlock(loop_);
            if (id != SPA_ID_INVALID) {
                return id;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Waits up to 10 s until a consumer is linked and the stream runs.
    bool wait_streaming() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return streaming_; });
    }

    // Sends one buffer (a picture of `bgrx`, or one without a picture) in a graph cycle of its
    // own and waits up to `limit` until that cycle is over: the consumer's stream has taken the
    // buffer off the link then, so the next one cannot take its place on the way. False when the
    // cycle carried no buffer (the screen had none free) or did not end in time.
    bool send(Sent what, std::uint32_t bgrx = 0, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        pending_ = {what, bgrx};
        const std::uint64_t before = cycles_done_;
        lock.unlock();  // the callbacks take it under the loop's lock
        pw_thread_loop_lock(loop_);
        const int triggered = pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(loop_);
        lock.lock();
        const bool over = triggered >= 0 &&
                          changed_.wait_for(lock, limit, [&] { return cycles_done_ != before; });
        pending_.reset();
        return over;
    }

  private:
    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<TestScreen*>(data);
        std::lock_guard lock(self->mutex_);
        self->streaming_ = state == PW_STREAM_STATE_STREAMING;
        self->changed_.notify_all();
    }

    // A driver's stream reports each time it is asked for output and has nothing to send; the
    // first report after a buffer was queued is the end of the cycle that carried it.
    static void on_trigger_done(void* data) {
        auto* self = static_cast<TestScreen*>(data);
        std::lock_guard lock(self->mutex_);
        if (self->carrying_) {
            self->carrying_ = false;
            self->cycles_done_ += 1;
            self->changed_.notify_all();
        }
    }

    // On the main loop, after every report the stream made before the buffer was queued.
    static int on_queued_mark(spa_loop*, bool, std::uint32_t, const void*, std::size_t,
                              void* data) {
        auto* self = static_cast<TestScreen*>(data);
        std::lock_guard lock(self->mutex_);
        self->carrying_ = true;
        return 0;
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<TestScreen*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) {
            return;
        }
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(kStride * kHeight)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(kStride))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        pw_stream_update_params(self->stream_, params, 2);
    }

    static void on_process(void* data) {
        auto* self = static_cast<TestScreen*>(data);
        std::lock_guard lock(self->mutex_);
        if (!self->pending_) {
            return;
        }
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) {
            return;  // every buffer is out: no cycle is counted, and send() reports it
        }
        spa_data& plane = buffer->buffer->datas[0];
        auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr) {
            *header = spa_meta_header{};
            header->seq = self->cycles_done_;
        }
        plane.chunk->offset = 0;
        plane.chunk->stride = kStride;
        plane.chunk->flags = 0;
        plane.chunk->size = kStride * kHeight;
        switch (self->pending_->first) {
            case Sent::Picture:
                if (plane.data != nullptr && plane.maxsize >= kStride * kHeight) {
                    auto* pixels = static_cast<std::uint32_t*>(plane.data);
                    std::fill(pixels, pixels + kWidth * kHeight, self->pending_->second);
                }
                break;
            case Sent::NothingNew:
                plane.chunk->size = 0;
                break;
            case Sent::Corrupted:
                if (header != nullptr) {
                    header->flags = SPA_META_HEADER_FLAG_CORRUPTED;
                }
                plane.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
                break;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
        self->pending_.reset();
        pw_loop_invoke(pw_thread_loop_get_loop(self->loop_), &TestScreen::on_queued_mark, 0,
                       nullptr, 0, false, self);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool connected_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool streaming_ = false;
    std::optional<std::pair<Sent, std::uint32_t>> pending_;
    bool carrying_ = false;  // a buffer was queued; its cycle's end is the next report
    std::uint64_t cycles_done_ = 0;
};

// A connection to the session's PipeWire, as the portal hands one over.
int connect_to_pipewire() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) {
        return -1;
    }
    const std::string path = std::string(runtime) + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The pictures the stream hands over: the first pixel of the newest.
class SeenPictures {
  public:
    FrameSink sink() {
        return [this](const FrameView& frame) {
            std::uint32_t first = 0;
            std::memcpy(&first, frame.data, sizeof first);
            std::lock_guard lock(mutex_);
            newest_ = first & 0x00ffffffu;
            changed_.notify_all();
            return true;
        };
    }
    // Waits up to `limit` until the newest picture is `bgr`.
    bool wait_for(std::uint32_t bgr, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return newest_ == bgr; });
    }
    std::optional<std::uint32_t> newest() const {
        std::lock_guard lock(mutex_);
        return newest_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint32_t> newest_;
};

// The stream's news (on_change), for waiting on what it reports.
class StreamNews {
  public:
    std::function<void()> listener() {
        return [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        };
    }
    // Waits up to 10 s until `done` holds.
    template <typename Done>
    bool wait_until(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, done);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

constexpr std::uint32_t kBlue = 0x0000ffu;  // blue, green, red, x in memory: 0xXXRRGGBB
constexpr std::uint32_t kGreen = 0x00ff00u;

TEST(PipeWireStream, ABufferWithoutAPictureNeverTakesTheHeldPicturesPlace) {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
        GTEST_FAIL() << "needs the headless Wayland session's PipeWire (scripts/lib/wayland.sh)";
    }
    TestScreen screen;
    ASSERT_TRUE(screen.connected());
    const std::optional<std::uint32_t> node = screen.node_id();
    ASSERT_TRUE(node);

    SeenPictures seen;
    auto readiness = std::make_shared<SinkReadiness>();
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{seen.sink(), std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(false),
                              std::chrono::steady_clock::now(), readiness};
    auto handler = CaptureHandler::take_from(slot);
    ASSERT_TRUE(handler);
    const int fd = connect_to_pipewire();
    ASSERT_GE(fd, 0);
    StreamNews news;
    auto stream = PipeWireStream::open(fd, *node, *handler, 0ns, news.listener());
    ASSERT_TRUE(stream) << stream.error();

    // Once the two are linked and the stream runs with its format (it tells the size of the
    // pictures to come), a picture goes straight through. A cycle started while the stream's node
    // was not yet part of the graph may never end: the screen then triggers again, which only
    // ever puts a blue picture over a blue one.
    ASSERT_TRUE(screen.wait_streaming()) << "the session manager did not link the two";
    ASSERT_TRUE(news.wait_until([&] { return (*stream)->silent_size().has_value(); }))
        << "the stream never ran";
    bool through = false;
    for (int i = 0; i < 50 && !through; ++i) {
        screen.send(Sent::Picture, kBlue, 1s);
        through = seen.wait_for(kBlue, 200ms);
    }
    ASSERT_TRUE(through) << "the stream never handed over a picture";

    // The encoder is busy: the next picture is held. Buffers with nothing new and a corrupted one
    // follow; none of them may replace it, so the encoder, once free, gets the green picture.
    // Each send waits for the end of its own cycle, and the next starts only then.
    readiness->hold();
    ASSERT_TRUE(screen.send(Sent::Picture, kGreen));
    ASSERT_TRUE(screen.send(Sent::NothingNew));
    ASSERT_TRUE(screen.send(Sent::Corrupted));
    std::this_thread::sleep_for(100ms);  // for the stream's loop to look at them
    EXPECT_EQ(seen.newest(), kBlue) << "a picture went through while the encoder was busy";
    readiness->release();
    EXPECT_TRUE(seen.wait_for(kGreen)) << "the held picture was lost";
}

}  // namespace
}  // namespace tovimar
