// One whole cast on the thread "tovimar-cast": the first picture's size, identity, store and
// encoders, the connection, the engine's threads, the capture of the source, and the cleanup.
//
// Every failure before the receiver accepts the offer is returned (and becomes the cast's result
// without Ended); after that the supervisor ends the cast, sends Ended and delivers the result.
#pragma once

#include <span>
#include <string>

#include "core/sender/cast_handle.hpp"

namespace tovimar {

// Success: the cast reached Casting and the supervisor has delivered the result.
Result<void, CastError> run_cast(CastConfig config, StatusCallback on_status, CodeCallback on_code,
                                 StopFlag stop, SwitchSlot switch_slot,
                                 CastResultChannel::Sender result, CastPlatform platform);

// Two lower-case hexadecimal digits per byte, in order.
std::string audio_config_hex(std::span<const std::uint8_t> bytes);

}  // namespace tovimar
