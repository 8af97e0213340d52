// The platform services one cast uses, in one record, so that the engine names no platform call
// directly and tests can put fakes in: picture capture and the window's process (X11 here), sound
// capture (PulseAudio), the screen-lock probe (logind or the screen saver service) and the
// keep-awake locks (X screen saver suspension, logind inhibitor), and how threads start. An empty
// member means "the platform's own".
#pragma once

#include <functional>
#include <memory>

#include "core/capture/picture_capture.hpp"
#include "core/capture/sound_capture.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/keep_awake.hpp"
#include "core/sender/lock_watch.hpp"

namespace tovimar {

struct CastPlatform {
    std::shared_ptr<CapturePlatform> capture;
    std::shared_ptr<SoundCapture> sound;
    std::function<std::unique_ptr<ScreenLockProbe>()> screen_lock;
    std::function<std::unique_ptr<KeepAwake>()> keep_awake;
    // How the cast's own threads are started (a plain thread; a test makes a start fail).
    ThreadStarter start_thread;
};

// Fills every empty member with the platform's own service. Choosing the capture layer may wait
// for the system's answer; `stopped` ends that wait (the layer is then the one taken without it).
CastPlatform complete_cast_platform(CastPlatform platform,
                                    const std::function<bool()>& stopped = {});

}  // namespace tovimar
