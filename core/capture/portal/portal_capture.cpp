#include "core/capture/portal/portal_capture.hpp"

#include <system_error>
#include <utility>

#include "core/capture/portal/pipewire_stream.hpp"
#include "core/capture/portal/portal_bus.hpp"
#include "core/capture/portal/share_token_file.hpp"
#include "core/common/signal_stack.hpp"

namespace tovimar {
namespace {

// Asks the portal to share: one session, its selection and its start.
struct ShareAttempt {
    std::optional<SharedStream> shared;
    std::optional<PortalFailure> failure;
    bool token_step_refused = false;  // the portal refused the selection or the start
};

ShareAttempt try_to_share(PortalBus& bus, const ScreencastOffer& offer, const ShareRequest& request,
                          const std::atomic<bool>& stop) {
    ShareAttempt attempt;
    if (auto created = bus.create_session(stop); !created) {
        attempt.failure = std::move(created).error();
        return attempt;
    }
    if (auto selected = bus.select_sources(select_options(request, offer), stop); !selected) {
        attempt.failure = std::move(selected).error();
        attempt.token_step_refused = attempt.failure->kind == PortalFailure::Kind::Refused;
        return attempt;
    }
    auto started = bus.start(stop);
    if (!started) {
        attempt.failure = std::move(started).error();
        attempt.token_step_refused = attempt.failure->kind == PortalFailure::Kind::Refused;
        return attempt;
    }
    attempt.shared = std::move(started).value();
    return attempt;
}

}  // namespace

Result<std::unique_ptr<PortalCapture>, CaptureError> PortalCapture::start(
    CaptureHandler handler, PortalCaptureRequest request) {
    std::unique_ptr<PortalCapture> capture(
        new PortalCapture(std::move(handler), std::move(request)));
    PortalCapture* self = capture.get();
    try {
        capture->thread_ = std::thread([self] {
            const ThreadSignalStack signal_stack;
            g_main_context_push_thread_default(self->context_);
            std::optional<CaptureError> failure = self->run();
            g_main_context_pop_thread_default(self->context_);
            self->outcome_.finish(std::move(failure));
        });
    } catch (const std::system_error& error) {
        return unexpected(CaptureError::failed(std::string("capture thread: ") + error.what()));
    }
    return capture;
}

PortalCapture::PortalCapture(CaptureHandler handler, PortalCaptureRequest request)
    : handler_(std::move(handler)), request_(std::move(request)), context_(g_main_context_new()) {}

PortalCapture::~PortalCapture() {
    stop();
    g_main_context_unref(context_);
}

std::optional<FrameExtent> PortalCapture::silent_size() const {
    const std::uint64_t packed = silent_size_.load();
    if (packed == 0) {
        return std::nullopt;
    }
    return FrameExtent{static_cast<std::uint32_t>(packed >> 32),
                       static_cast<std::uint32_t>(packed)};
}

void PortalCapture::stop() {
    stop_.store(true);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::optional<CaptureError> PortalCapture::run() {
    auto connected = PortalBus::connect(context_, &stop_);
    if (!connected) {
        if (stop_.load()) {
            return std::nullopt;  // our own stop is no failure
        }
        return CaptureError::failed(std::move(connected).error());
    }
    PortalBus& bus = **connected;
    auto offer = bus.offer(stop_);
    if (!offer) {
        if (offer.error().kind == PortalFailure::Kind::Stopped) {
            return std::nullopt;
        }
        return CaptureError::failed(std::move(offer).error().text);
    }

    const std::filesystem::path& token_file = request_.share_token_file;
    ShareRequest share;
    share.draw_cursor = request_.draw_cursor;
    share.remember = !token_file.empty();
    if (!request_.choose_again) {
        share.restore_token = read_share_token(token_file);
    }
    // Until the portal has shared, its dialog may be waiting for the person.
    asking_.store(true);
    ShareAttempt attempt = try_to_share(bus, *offer, share, stop_);
    if (attempt.token_step_refused && share.restore_token) {
        // The portal would not take the remembered choice (one it finds malformed fails the
        // selection outright): let the person choose. The file stays as it is: only the token
        // of a new start replaces it, so a choice is never lost to a passing failure, and the
        // person forgets it with "Choose again next time".
        share.restore_token.reset();
        bus.close_session();
        attempt = try_to_share(bus, *offer, share, stop_);
    }
    if (attempt.failure) {
        bus.close_session();
        if (attempt.failure->kind == PortalFailure::Kind::Stopped) {
            asking_.store(false);
            return std::nullopt;  // our own stop is no failure
        }
        return CaptureError::failed(attempt.failure->text);  // ended in the dialog
    }
    asking_.store(false);
    if (attempt.shared->restore_token && !token_file.empty()) {
        // A file that cannot be written only means the person is asked again next time.
        (void)write_share_token(token_file, *attempt.shared->restore_token);
    }

    auto remote = bus.open_pipewire_remote(stop_);
    if (!remote) {
        if (remote.error().kind == PortalFailure::Kind::Stopped) {
            return std::nullopt;
        }
        return CaptureError::failed(std::move(remote).error().text);
    }
    auto stream = PipeWireStream::open(*remote, attempt.shared->node_id, handler_,
                                       request_.frame_interval - request_.frame_interval / 4,
                                       [context = context_] { g_main_context_wakeup(context); });
    if (!stream) {
        return CaptureError::failed(std::move(stream).error());
    }
    std::optional<std::string> stream_failure;
    while (!stop_.load()) {
        if ((*stream)->gone() || bus.session_closed()) {
            handler_.on_closed();
            break;
        }
        if ((stream_failure = (*stream)->failure())) {
            break;
        }
        const std::optional<FrameExtent> silent = (*stream)->silent_size();
        silent_size_.store(silent ? (std::uint64_t{silent->width} << 32) | silent->height : 0);
        g_main_context_iteration(context_, TRUE);
    }
    silent_size_.store(0);
    stream->reset();  // no picture after this
    bus.close_session();
    if (stream_failure) {
        return CaptureError::failed(std::move(*stream_failure));
    }
    return std::nullopt;
}

}  // namespace tovimar
