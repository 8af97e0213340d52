// Starting, stopping, switching and joining a cast: the calls the application makes.
//
// `start_cast_thread` never blocks on the cast: it starts the thread "tovimar-cast" and returns a
// `CastHandle`. The application may keep copies of the stop flag and the switch slot (both are
// shared) after the handle has moved to its watcher thread, which reads the one result with
// `join_cast_thread`. A cast whose thread crashed still ends: the result is then the error
// "other" / "the cast thread crashed", never a hang.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/sender/cast_platform.hpp"
#include "core/sender/cast_types.hpp"
#include "core/sender/result_channel.hpp"

namespace tovimar {

// The cast's stop flag, false at the start; set by request_stop, read by every engine thread.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The cast's switch slot: at most one source waiting to be cast next.
struct SwitchRequest {
    std::mutex mutex;
    std::optional<CaptureSource> source;
};
using SwitchSlot = std::shared_ptr<SwitchRequest>;

using CastResultChannel = ResultChannel<CastResult>;

struct CastHandle {
    CastResultChannel::Receiver result_rx;
    StopFlag stop;
    SwitchSlot switch_slot;
    std::chrono::milliseconds finish_grace{5000};  // see join_cast_thread
};

// Starts the cast on its own thread with the platform's capture, sound and session services.
CastHandle start_cast_thread(CastConfig config, StatusCallback on_status, CodeCallback on_code);
// The same with the platform services given (tests put fakes in).
CastHandle start_cast_thread(CastConfig config, StatusCallback on_status, CodeCallback on_code,
                             CastPlatform platform);

// Sets the stop flag; never blocks, any thread, any number of times.
void request_stop(const StopFlag& stop);

// Puts `source` into the slot, replacing a request that has not been taken yet.
void request_switch(const SwitchSlot& slot, CaptureSource source);

// Blocks until the cast's one result arrives. When every engine thread that could deliver it has
// ended without doing so, the result is CastError "other" / "the cast thread crashed". After the
// result it waits (at most the handle's finish grace) for the engine's threads to let go of the
// channel, so that no thread of the cast outlives the call.
CastResult join_cast_thread(CastHandle handle);

}  // namespace tovimar
