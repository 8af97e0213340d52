/*
 * One slice more than the cores, capped at kMaxX264Threads; 0 or 1 core gives one.
 */
#include "core/encode/x264_threads.hpp"

#include <algorithm>

namespace tovimar {

unsigned x264_thread_count(unsigned usable_cores) {
    if (usable_cores <= 1) {
        return 1;
    }
    return std::min(usable_cores + 1, kMaxX264Threads);
}

}  // namespace tovimar
