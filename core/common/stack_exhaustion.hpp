// A deliberate stack overflow, for the test commands and tests that check what a crash on a thread
// whose stack ran out leaves behind (see signal_stack.hpp).
#pragma once

#include <cstddef>
#include <limits>

namespace tovimar {

// Recurses until the calling thread's stack runs out (each frame keeps a kilobyte of its own).
[[gnu::noinline]] inline std::size_t exhaust_stack(std::size_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<std::size_t>::max()) {
        return frame[0];
    }
    return exhaust_stack(depth + 1) + static_cast<std::size_t>(frame[0]);
}

}  // namespace tovimar
