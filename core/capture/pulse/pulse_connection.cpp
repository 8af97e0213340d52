/*
 * Holds one PulseAudio connection and bounds every wait. connect creates the threaded mainloop and
 * context, starts the loop, then polls until the context is ready. wait_until polls any predicate
 * under the mainloop lock, sleeping between checks, and wait_for applies it to a pending
 * operation, which it then releases. The destructor clears callbacks, disconnects, then stops and
 * frees the loop.
 */
#include "core/capture/pulse/pulse_connection.hpp"

#include <thread>

namespace tovimar::pulse {
namespace {

// The name other programs (pavucontrol, pactl) show for our connection.
constexpr const char* kClientName = "Tovimar Desktop";

// Text for the time-out message, for example "1500 ms".
std::string limit_text(const SoundCaptureTimings& timings) {
    return std::to_string(timings.setup_limit.count()) + " ms";
}

}  // namespace

PulseConnection::~PulseConnection() {
    // A null loop means connect never created it, so there is nothing to stop or free.
    if (loop_ == nullptr) {
        return;
    }
    {
        Lock lock(*this);
        if (context_ != nullptr) {
            // Callbacks are cleared under the lock before disconnecting, so the mainloop thread
            // cannot call into the owner while it is torn down.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    // Stopping joins the loop thread, so it happens after the lock scope above has ended. A loop
    // that never started is only freed.
    if (loop_running_) {
        pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
}

Result<WaitOutcome, CaptureError> PulseConnection::connect(
    const std::string& server, std::chrono::steady_clock::time_point deadline,
    const SoundCaptureTimings& timings, const SoundStopCheck& should_stop) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        return unexpected(CaptureError::failed("cannot create the sound server's event loop"));
    }
    {
        // libpulse calls are made under the lock even before the loop runs.
        Lock lock(*this);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (context_ == nullptr) {
            return unexpected(CaptureError::failed("cannot create a sound server connection"));
        }
        // An empty server passes null, letting libpulse pick the default. NOAUTOSPAWN keeps it
        // from starting a server when none runs.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return unexpected(
                CaptureError::failed("cannot reach the sound server: " + last_error()));
        }
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        return unexpected(CaptureError::failed("cannot start the sound server's event loop"));
    }
    // Set only after a successful start, so the destructor stops only a running loop.
    loop_running_ = true;

    const WaitOutcome outcome =
        wait_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, deadline,
                   timings, should_stop);
    switch (outcome) {
        case WaitOutcome::Done:
        case WaitOutcome::Stopped:
            return outcome;
        case WaitOutcome::TimedOut:
            return unexpected(CaptureError::failed("the sound server did not answer within " +
                                                   limit_text(timings)));
        // The context failed or terminated. last_error needs the lock.
        case WaitOutcome::Failed:
            break;
    }
    Lock lock(*this);
    return unexpected(CaptureError::failed("cannot reach the sound server: " + last_error()));
}

// The lock is held only for each check and is released during the sleep, so mainloop callbacks can
// run and change what done() sees. done() is tested before the stop check and the deadline, so a
// result that arrives at the deadline still counts. A stop check wins over a time-out in the same
// round.
WaitOutcome PulseConnection::wait_until(const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline,
                                        const SoundCaptureTimings& timings,
                                        const SoundStopCheck& should_stop) {
    while (true) {
        {
            Lock lock(*this);
            if (done()) {
                return WaitOutcome::Done;
            }
            if (!context_alive()) {
                return WaitOutcome::Failed;
            }
        }
        if (should_stop()) {
            return WaitOutcome::Stopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return WaitOutcome::TimedOut;
        }
        std::this_thread::sleep_for(timings.poll_period);
    }
}

WaitOutcome PulseConnection::wait_for(pa_operation* operation,
                                      std::chrono::steady_clock::time_point deadline,
                                      const SoundCaptureTimings& timings,
                                      const SoundStopCheck& should_stop) {
    // libpulse returns no operation when a request cannot be sent.
    if (operation == nullptr) {
        return WaitOutcome::Failed;
    }
    const WaitOutcome outcome = wait_until(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline,
        timings, should_stop);
    Lock lock(*this);
    const bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    // A still-running operation is cancelled so its callback cannot fire later with pointers the
    // caller has dropped.
    if (!finished) {
        pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    if (outcome == WaitOutcome::Done && !finished) {
        return WaitOutcome::Failed;  // cancelled by the connection's end
    }
    return outcome;
}

// Any state other than failed or terminated counts as alive, including still connecting.
bool PulseConnection::context_alive() const {
    if (context_ == nullptr) {
        return false;
    }
    const pa_context_state_t state = pa_context_get_state(context_);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
}

std::string PulseConnection::last_error() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no connection";
}

}  // namespace tovimar::pulse
