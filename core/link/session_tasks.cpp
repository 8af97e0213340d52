// The writer and the reader of a streaming session, both on the session's strand.
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/link/control_message.hpp"
#include "core/link/session_core.hpp"
#include "core/link/time_limit.hpp"

namespace tovimar::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Reasons the reader gives when the receiver did not say goodbye itself.
constexpr const char* kSilentReason = "the receiver went silent";
constexpr const char* kEndOfStreamReason = "connection closed";
constexpr const char* kStoppedReadingReason = "the receiver stopped reading";

// Writes one frame whole. A receiver that takes no byte of it for as long as the silence limit has
// stopped reading, whatever it still sends: the connection is closed and the write fails (the
// reader then ends the session with kStoppedReadingReason). Progress is counted per piece that the
// TLS layer hands to the socket (one record, at most 16 kB), so a slow link that keeps moving is
// not mistaken for a stalled one.
asio::awaitable<std::error_code> write_frame(SessionCore& core, asio::const_buffer frame) {
    std::error_code error;
    while (frame.size() > 0 && !error) {
        auto finished = std::make_shared<bool>(false);
        core.write_stall_timer.expires_after(core.settings.silence_limit);
        core.write_stall_timer.async_wait([&core, finished](std::error_code expired) {
            if (!expired && !*finished) {
                core.write_stalled = true;
                std::error_code ignored;
                core.stream->lowest_layer().close(ignored);
            }
        });
        const std::size_t written = co_await core.stream->async_write_some(
            frame, asio::redirect_error(asio::use_awaitable, error));
        *finished = true;
        core.write_stall_timer.cancel();
        frame += written;
    }
    co_return error;
}

// Writes audio before video before keep-alives, until the video queue is finished (true) or a
// write fails (false). Keep-alive ticks that fall due while frames are written are served
// afterwards, one "ping" each, so they are never lost and never overtake a frame.
asio::awaitable<bool> write_frames(SessionCore& core) {
    const FrameBytes ping = write_control_frame({{"t", "ping"}});
    auto next_tick = Clock::now();  // the first keep-alive is due at once
    bool watch_audio = true;
    std::error_code error;
    for (;;) {
        core.writer_waiting = true;
        std::optional<FrameBytes> frame;
        if (watch_audio) {
            frame = core.audio.try_pop();
            if (!frame && core.audio.finished()) {
                watch_audio = false;
            }
        }
        if (!frame) {
            frame = core.video.try_pop();
            if (!frame && core.video.finished()) {
                co_return true;
            }
        }
        if (frame) {
            core.writer_waiting = false;
            error = co_await write_frame(core, asio::buffer(*frame));
            if (!error) {
                core.video_written(*frame);
            }
        } else if (Clock::now() >= next_tick) {
            core.writer_waiting = false;
            next_tick += core.settings.ping_interval;
            error = co_await write_frame(core, asio::buffer(ping));
        } else {
            core.writer_timer.expires_at(next_tick);
            std::error_code woken;
            co_await core.writer_timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            core.writer_waiting = false;
            if (core.stopping) {
                co_return false;
            }
        }
        if (error) {
            co_return false;
        }
    }
}

// Sends the TLS closing message; waits for the receiver's answer at most the close limit.
asio::awaitable<bool> shut_down_tls(SessionCore& core) {
    std::error_code ignored;
    co_await core.stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    co_return true;
}

asio::awaitable<void> run_writer(std::shared_ptr<SessionCore> core) {
    bool delivered = false;
    try {
        delivered = co_await write_frames(*core);
    } catch (const std::exception&) {
        // Treated like a failed write: the session ends.
    }
    core->closed = true;
    // After a failed write the connection is broken and there is nobody to tell.
    if (delivered && !core->stopping) {
        co_await within(core->settings.close_limit, shut_down_tls(*core));
    }
    core->video.close_receiver();
    core->audio.close_receiver();
    core->writer_finished = true;
    core->writer_done_timer.cancel();
}

// Reads control messages until the session ends, and returns why it ended.
asio::awaitable<std::string> read_messages(SessionCore& core) {
    for (;;) {
        auto next = co_await within(core.settings.silence_limit, read_frame(*core.stream));
        if (!next) {
            co_return kSilentReason;
        }
        if (!*next) {
            co_return link_error_message(next->error());
        }
        const ControlMessage& message = next->value();
        if (!message) {
            co_return kEndOfStreamReason;
        }
        const std::string type = message_type(*message);
        if (type == "bye") {
            co_return text_member(*message, "reason");
        }
        if (type == "stats") {
            core.push_event({read_receiver_stats(*message)});
        } else if (type == "keyframe") {
            core.push_event({SessionEvent::KeyframeRequest{}});
        }
    }
}

asio::awaitable<void> run_reader(std::shared_ptr<SessionCore> core) {
    std::string reason;
    try {
        reason = co_await read_messages(*core);
    } catch (const std::exception& failure) {
        reason = failure.what();
    }
    if (core->stopping) {
        co_return;  // torn down on purpose: nobody waits for the reason
    }
    if (core->write_stalled) {
        reason = kStoppedReadingReason;
    }
    core->closed = true;
    core->push_event({SessionEvent::Closed{std::move(reason)}});
}

}  // namespace

void start_session_tasks(const std::shared_ptr<SessionCore>& core) {
    asio::co_spawn(core->strand, run_writer(core), asio::detached);
    asio::co_spawn(core->strand, run_reader(core), asio::detached);
}

}  // namespace tovimar::detail
