// One connection to the PulseAudio server on a threaded mainloop, owned by one capture call.
//
// libpulse runs its callbacks on the mainloop's own thread with the mainloop lock held; every call
// from the capturing thread takes the same lock (`Lock`). Waiting is done by short polls on the
// capturing thread, so that every wait is bounded by a deadline and asks the caller's stop check:
// libpulse has no timed wait of its own. The destructor tears everything down in a safe order:
// whatever registered callbacks on the connection must be released before it.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/capture/sound_capture.hpp"

namespace tovimar::pulse {

// How a bounded wait ended.
enum class WaitOutcome { Done, Stopped, TimedOut, Failed };

class PulseConnection {
  public:
    // Holds the mainloop lock for a scope; required around every libpulse call.
    class Lock {
      public:
        explicit Lock(PulseConnection& connection) : loop_(connection.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    PulseConnection() = default;
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts the mainloop and connects to `server` (empty: the user's default server, including
    // PULSE_SERVER). Waits until the context is ready, the stop check is true (`Stopped`) or the
    // deadline has passed; the error text says why it failed.
    Result<WaitOutcome, CaptureError> connect(const std::string& server,
                                              std::chrono::steady_clock::time_point deadline,
                                              const SoundCaptureTimings& timings,
                                              const SoundStopCheck& should_stop);

    // Polls `done` (called with the lock held) every poll period until it is true, the context
    // fails, the stop check is true or `deadline` has passed.
    WaitOutcome wait_until(const std::function<bool()>& done,
                           std::chrono::steady_clock::time_point deadline,
                           const SoundCaptureTimings& timings, const SoundStopCheck& should_stop);

    // Waits for an operation to finish and releases it.
    WaitOutcome wait_for(pa_operation* operation, std::chrono::steady_clock::time_point deadline,
                         const SoundCaptureTimings& timings, const SoundStopCheck& should_stop);

    pa_context* context() const { return context_; }
    // True while the server connection is usable; call with the lock held.
    bool context_alive() const;
    // The server's text for the context's last error; call with the lock held.
    std::string last_error() const;

  private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool loop_running_ = false;
};

}  // namespace tovimar::pulse
