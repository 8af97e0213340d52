// One cast's shared state, as run_cast makes it, without a session or threads: for tests that
// drive the frame sink and the mailbox directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/sender/pipeline.hpp"

namespace tovimar::testing {

inline std::shared_ptr<CastShared> make_bare_cast(const CastConfig& config, std::uint32_t width,
                                                  std::uint32_t height) {
    const EncoderParams params{width, height, config.fps, 2 * config.fps, kAutomaticEncoder};
    return std::make_shared<CastShared>(config, nullptr, std::make_shared<std::atomic<bool>>(false),
                                        params, CastSwitches{}, Clock::now(), width, height, false);
}

}  // namespace tovimar::testing
