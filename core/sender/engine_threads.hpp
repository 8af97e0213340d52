// The helper threads of one cast: the sound thread, the screen-lock watch, the pacing thread, the
// network watch and the supervisor (the thread table and the lock order are in cast_shared.hpp).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/sound_capture.hpp"
#include "core/encode/aac_encoder.hpp"
#include "core/sender/cast_connect.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/cast_runtime.hpp"
#include "core/sender/cast_shared.hpp"
#include "core/sender/lock_watch.hpp"

namespace tovimar {

// The helper threads of a cast, which must not outlive it. join_all joins them in the order of
// their roles: pacing, network watch, sound, screen-lock watch. When the set is dropped with
// threads still running (a later thread could not be started, or the owner is unwinding), the
// engine's own stop is raised first so that every one of them ends within its poll period.
class CastThreads {
  public:
    enum class Role { Pacing, Network, Sound, LockWatch };

    explicit CastThreads(std::shared_ptr<CastShared> cast) : cast_(std::move(cast)) {}
    CastThreads(CastThreads&&) noexcept = default;
    CastThreads& operator=(CastThreads&&) noexcept = default;
    ~CastThreads();

    void add(Role role, std::thread thread);
    void join_all();

  private:
    std::shared_ptr<CastShared> cast_;
    std::array<std::thread, 4> threads_;
};

// Sends ScreenLocked whenever the session's lock state changes; the first check comes at once.
void lock_watch_loop(std::shared_ptr<CastShared> cast, std::unique_ptr<ScreenLockProbe> probe);

// Captures the sound of the current audio target, encodes it and sends it on the session.
void audio_capture_loop(std::shared_ptr<CastShared> cast, AacEncoder encoder,
                        std::shared_ptr<SoundCapture> sound);

// Watches for a lost link and reconnects with the first connection's plan (reconnection.hpp);
// after the last failed attempt the cast ends with "network" / "the receiver could not be reached
// again".
void network_watch_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                        ConnectPlan plan);

// Ends the cast once it is over: raises the engine's own stop, joins the helper threads, closes the
// session, sends Ended and delivers the one result.
void supervise_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                    CastResultChannel::Sender result, CastThreads helpers);

// Ends the cast from wherever it is: raises the engine's own stop, joins the helper threads,
// closes the last session, sends Ended and delivers the result.
void finish_cast(const std::shared_ptr<CastShared>& cast, CastRuntime& runtime,
                 CastResultChannel::Sender& result, CastThreads helpers);

// Sends Ended and builds the result: the recorded error, or the summary of the cast.
CastResult build_end_summary(CastShared& cast);

}  // namespace tovimar
