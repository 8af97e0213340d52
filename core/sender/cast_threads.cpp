// The set of a cast's helper threads.
#include "core/sender/engine_threads.hpp"

namespace tovimar {

CastThreads::~CastThreads() {
    if (cast_) {
        for (const std::thread& thread : threads_) {
            if (thread.joinable()) {
                cast_->internal_stop.store(true);
                break;
            }
        }
    }
    join_all();
}

void CastThreads::add(Role role, std::thread thread) {
    std::thread& slot = threads_[static_cast<std::size_t>(role)];
    if (slot.joinable()) {
        slot.join();  // not expected: each role is started once per cast
    }
    slot = std::move(thread);
}

void CastThreads::join_all() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace tovimar
