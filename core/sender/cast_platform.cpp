#include "core/sender/cast_platform.hpp"

namespace tovimar {

CastPlatform complete_cast_platform(CastPlatform platform, const std::function<bool()>& stopped) {
    if (!platform.capture) {
        // The platform's capture layer lives for the whole process; the pointer does not own it.
        platform.capture = std::shared_ptr<CapturePlatform>(std::shared_ptr<void>(),
                                                            &default_capture_platform(stopped));
    }
    if (!platform.sound) {
        platform.sound = make_platform_sound_capture();
    }
    if (!platform.screen_lock) {
        platform.screen_lock = [] { return make_platform_screen_lock_probe(); };
    }
    if (!platform.keep_awake) {
        platform.keep_awake = [] { return keep_system_awake(); };
    }
    return platform;
}

}  // namespace tovimar
