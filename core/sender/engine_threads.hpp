// The helper threads of one cast: the sound thread, the screen-lock watch, the pacing thread, the
// network watch and the supervisor (the thread table and the lock order are in cast_shared.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/sound_capture.hpp"
#include "core/encode/aac_encoder.hpp"
#include "core/link/connect.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/cast_runtime.hpp"
#include "core/sender/cast_shared.hpp"
#include "core/sender/lock_watch.hpp"

namespace tovimar {

// Threads that must not outlive the cast: joined in the order they were added. When they are
// dropped without join_all (the owner is unwinding), the engine's own stop is raised first so that
// every one of them ends within its poll period.
class CastThreads {
  public:
    explicit CastThreads(std::shared_ptr<CastShared> cast) : cast_(std::move(cast)) {}
    CastThreads(CastThreads&&) noexcept = default;
    CastThreads& operator=(CastThreads&&) noexcept = default;
    ~CastThreads();

    void add(std::thread thread) { threads_.push_back(std::move(thread)); }
    void join_all();

  private:
    std::shared_ptr<CastShared> cast_;
    std::vector<std::thread> threads_;
};

// Sends ScreenLocked whenever the session's lock state changes; the first check comes at once.
void lock_watch_loop(std::shared_ptr<CastShared> cast, std::unique_ptr<ScreenLockProbe> probe);

// Captures the sound of the current audio target, encodes it and sends it on the session.
void audio_capture_loop(std::shared_ptr<CastShared> cast, AacEncoder encoder,
                        std::shared_ptr<SoundCapture> sound);

// What the network watch reconnects with: the first connection's identity, store and offer.
struct ReconnectPlan {
    asio::ip::tcp::endpoint address;
    Identity identity;
    KnownReceivers known;
    SessionConfig config;
    std::optional<std::string> receiver_id;
    ConnectSettings settings;  // the link's limits, as for the first connection
};

// Watches for a lost link and reconnects: up to one attempt per wait of the timings; after the
// last failed attempt the cast ends with "network" / "the receiver could not be reached again".
void network_watch_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                        ReconnectPlan plan);

// Ends the cast once it is over: raises the engine's own stop, joins the helper threads, closes the
// session, sends Ended and delivers the one result.
void supervise_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                    CastResultChannel::Sender result, CastThreads helpers);

// Sends Ended and builds the result: the recorded error, or the summary of the cast.
CastResult build_end_summary(CastShared& cast);

}  // namespace tovimar
