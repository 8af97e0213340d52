// Capture runs and the source loop: the capture of the cast's source, on the cast thread itself.
//
// A cast captures one source at a time, as a sequence of runs: the configured source first, then
// each source the user switches to. Between runs the source loop takes switch requests, tells the
// application what happened (Switched, SwitchFailed, SourceLost), points the sound thread at the
// new source's process and forces a key frame. The encoded size never changes: every source is
// scaled to it, so a switch never reopens the encoder.
//
// The size probe is the short first run that only learns the first picture's size, before the
// connection; it ends with its first picture, when its source closes or fails, or when the cast
// gives up waiting for it (its capture is then stopped and released).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/capture/picture_capture.hpp"
#include "core/encode/nv12.hpp"
#include "core/sender/cast_shared.hpp"

namespace tovimar {

// What every capture of a cast asks for: the pointer drawn in, no border, the shared-screen
// permission remembered in the configuration's token file.
CaptureSettings cast_capture_settings(const CastConfig& config);

// The first picture's size, each side rounded down to even.
struct SizeSlot {
    std::mutex mutex;
    std::optional<PictureSize> size;
    // The system is asking the person what to share (its dialog is open): the wait for the first
    // picture does not count this time.
    std::atomic<bool> person_asked{false};
    // The capture failed after the system had asked the person (they canceled its dialog, or the
    // system refused): nothing will come, and the cast ends with this at once.
    std::optional<CaptureError> refused_after_asking;
};

// Captures `source` until its first usable picture (its size goes into `slot`), until the source
// closes or its capture fails, or until `give_up` is set. Returns the error when the capture could
// not start or failed.
Result<void, CaptureError> run_size_probe(CapturePlatform& platform, const CaptureSource& source,
                                          const CaptureSettings& settings, SizeSlot& slot,
                                          const std::atomic<bool>& give_up,
                                          std::chrono::milliseconds poll);

// How one run ended: `closed` when the captured item went away.
struct RunEnd {
    bool closed = false;
};

// One run of `source` with the cast's frame sink, until the sink refuses pictures, the item closes,
// the cast ends (stop, the engine's own stop, the time limit) or a switch request waits. A capture
// that fails while running ends the run with its error, or as closed when its item is gone.
Result<RunEnd, CaptureError> run_capture(const std::shared_ptr<CastShared>& cast,
                                         CapturePlatform& platform, const CaptureSource& source,
                                         SwitchRequest& switch_slot);

// How the source loop ended.
struct SourceLoopEnd {
    std::optional<CaptureError> failure;  // the capture of the current source failed
    bool source_gone = false;             // the source closed just as the cast was ending anyway
};

// Captures `first`, then every source switched to, until the cast ends. A source that asked the
// person to choose again (`MonitorSource::choose_again`) is kept, once replaced, as the remembered
// choice: going back to it after a failed switch does not ask a second time.
SourceLoopEnd run_source_loop(const std::shared_ptr<CastShared>& cast, CapturePlatform& platform,
                              const CaptureSource& first, SwitchRequest& switch_slot);

}  // namespace tovimar
