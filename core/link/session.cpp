#include "core/link/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/link/session_core.hpp"

namespace tovimar {
namespace detail {

SessionCore::SessionCore(asio::strand<asio::any_io_executor> strand_,
                         std::shared_ptr<asio::ssl::context> tls_context_,
                         std::shared_ptr<TlsStream> stream_, SessionSettings settings_)
    : strand(std::move(strand_)),
      tls_context(std::move(tls_context_)),
      stream(std::move(stream_)),
      settings(settings_),
      writer_timer(strand),
      write_stall_timer(strand),
      writer_done_timer(strand) {}

void SessionCore::wake_writer() {
    // The writer announces that it is about to sleep before it looks at the queues, so either it
    // sees the frame just queued or we see it waiting and wake it.
    if (writer_waiting.exchange(false)) {
        asio::post(strand, [self = shared_from_this()] { self->writer_timer.cancel(); });
    }
}

void SessionCore::push_event(SessionEvent event) {
    std::lock_guard lock(events_mutex);
    if (std::holds_alternative<SessionEvent::KeyframeRequest>(event.value)) {
        keyframe_requested = true;
    } else if (auto* stats = std::get_if<SessionEvent::Stats>(&event.value)) {
        latest_stats = *stats;
    } else if (auto* closed = std::get_if<SessionEvent::Closed>(&event.value)) {
        end = std::move(*closed);
    }
}

void SessionCore::drop_connection() {
    stopping = true;
    asio::post(strand, [self = shared_from_this()] {
        if (self->stream) {
            std::error_code ignored;
            self->stream->lowest_layer().close(ignored);
        }
        self->writer_timer.cancel();
    });
}

}  // namespace detail

namespace {

// The sender's end of the session: {"reason":"done","t":"bye"}.
FrameBytes bye_frame() {
    return write_control_frame({{"reason", "done"}, {"t", "bye"}});
}

// Runs on the session's strand, so that the check of the writer and the wait are one step.
asio::awaitable<void> close_on_strand(std::shared_ptr<detail::SessionCore> core) {
    // The "bye" goes behind what is queued; when the writer has already gone it is dropped.
    core->video.push_last(bye_frame());
    core->video.close_senders();
    core->audio.close_senders();
    core->wake_writer();
    if (!core->writer_finished) {
        core->writer_done_timer.expires_after(core->settings.close_limit);
        std::error_code ignored;
        co_await core->writer_done_timer.async_wait(
            asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Stops the reader, and a writer still stuck after the limit, by dropping the connection.
    core->drop_connection();
}

}  // namespace

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        Session dropped(std::move(*this));
        core_ = std::move(other.core_);
    }
    return *this;
}

Session::~Session() {
    if (!core_) {
        return;
    }
    // Nobody will send any more: the writer writes what is queued, closes TLS and ends; the
    // connection is dropped after the close limit at the latest.
    core_->video.close_senders();
    core_->audio.close_senders();
    core_->wake_writer();
    auto timer = std::make_shared<asio::steady_timer>(core_->strand, core_->settings.close_limit);
    timer->async_wait([timer, core = core_](std::error_code) { core->drop_connection(); });
}

const std::string& Session::receiver_id() const {
    return core_->receiver_id;
}
const std::string& Session::receiver_name() const {
    return core_->receiver_name;
}
const std::string& Session::codec() const {
    return core_->codec;
}
bool Session::audio_accepted() const {
    return core_->audio_accepted;
}

SendOutcome Session::send_video_packet(std::uint64_t pts, bool key,
                                       std::span<const std::uint8_t> data) {
    if (core_->closed) {
        return SendOutcome::Closed;
    }
    if (!key && core_->skip_until_keyframe) {
        return SendOutcome::Dropped;
    }
    switch (core_->video.try_push(build_video_frame(pts, key, data))) {
        case FrameQueue::Push::Queued:
            if (key) {
                core_->skip_until_keyframe = false;
            }
            core_->wake_writer();
            return SendOutcome::Sent;
        case FrameQueue::Push::Full:
            core_->skip_until_keyframe = true;
            return SendOutcome::Dropped;
        case FrameQueue::Push::Closed:
            break;
    }
    return SendOutcome::Closed;
}

void Session::send_audio_packet(std::uint64_t pts, std::span<const std::uint8_t> data) {
    if (!core_->audio_accepted || core_->closed) {
        return;
    }
    if (core_->audio.try_push(build_audio_frame(pts, data)) == FrameQueue::Push::Queued) {
        core_->wake_writer();
    }
}

bool Session::waiting_for_keyframe() const {
    return core_->skip_until_keyframe;
}
bool Session::closed() const {
    return core_->closed;
}

std::optional<SessionEvent> Session::next_event() {
    std::lock_guard lock(core_->events_mutex);
    if (core_->keyframe_requested) {
        core_->keyframe_requested = false;
        return SessionEvent{SessionEvent::KeyframeRequest{}};
    }
    if (core_->latest_stats) {
        SessionEvent event{*core_->latest_stats};
        core_->latest_stats.reset();
        return event;
    }
    if (core_->end) {
        SessionEvent event{std::move(*core_->end)};
        core_->end.reset();
        return event;
    }
    return std::nullopt;
}

std::size_t Session::queued_video_frames() const {
    return core_->video.size();
}

void detail::SessionCore::video_written(const FrameBytes& frame) {
    // A video frame starts: type (1 byte, 2), payload length (4), pts (8, big-endian).
    if (frame.size() < kFrameHeaderSize + kVideoPrefixSize || frame[0] != kVideoFrameType) {
        return;
    }
    std::uint64_t pts = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        pts = (pts << 8) | frame[kFrameHeaderSize + i];
    }
    std::lock_guard lock(observer_mutex);
    if (video_written_observer) {
        video_written_observer(pts);
    }
}

void Session::on_video_written(VideoWrittenObserver observer) {
    std::lock_guard lock(core_->observer_mutex);
    core_->video_written_observer = std::move(observer);
}

asio::awaitable<void> close_session(Session session) {
    auto core = std::move(session.core_);
    if (!core) {
        co_return;
    }
    co_await asio::co_spawn(core->strand, close_on_strand(core), asio::use_awaitable);
}

}  // namespace tovimar
