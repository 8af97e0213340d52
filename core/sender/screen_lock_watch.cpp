// The screen-lock watch thread: tells the application when the session is locked or unlocked.
#include <thread>

#include "core/sender/engine_threads.hpp"

namespace tovimar {

void lock_watch_loop(std::shared_ptr<CastShared> cast, std::unique_ptr<ScreenLockProbe> probe) {
    bool last = false;
    while (!cast->stopping()) {
        if (cast->time_is_up(Clock::now())) {
            return;
        }
        const bool locked = probe->locked();
        if (locked != last) {
            cast->send(cast_event::ScreenLocked{locked});
            last = locked;
        }
        std::this_thread::sleep_for(cast->timings.lock_watch_period);
    }
}

}  // namespace tovimar
