#include "core/encode/x264_threads.hpp"

#include <algorithm>

namespace tovimar {

unsigned x264_thread_count(unsigned usable_cores, std::uint32_t /*width*/,
                           std::uint32_t /*height*/) {
    return std::clamp(usable_cores, 1U, kMaxX264Threads);
}

}  // namespace tovimar
