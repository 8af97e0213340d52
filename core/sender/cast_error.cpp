/*
 * Maps each link failure to a cast error and screens a cast configuration before use, both with
 * the fixed kind and message texts the application shows.
 */
#include "core/sender/cast_error.hpp"

#include <string>
#include <type_traits>

namespace tovimar {

// std::visit picks the kind per alternative at compile time; the static_assert in the last branch
// stops a new LinkError alternative from building until it gets a kind here.
CastError link_error_to_cast_error(const LinkError& error) {
    std::string kind = std::visit(
        [](const auto& variant) -> std::string {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, LinkError::Refused> ||
                          std::is_same_v<V, LinkError::PairingFailed>) {
                return variant.reason;
            } else if constexpr (std::is_same_v<V, LinkError::CodeRequired>) {
                return "code_required";
            } else if constexpr (std::is_same_v<V, LinkError::ReceiverChanged>) {
                return "receiver_changed";
            } else if constexpr (std::is_same_v<V, LinkError::Protocol>) {
                return "protocol";
            } else {
                static_assert(std::is_same_v<V, LinkError::Network>);
                return "network";
            }
        },
        error.variant());
    // The message always comes from link_error_message, whichever kind was chosen.
    return make_cast_error(kind, link_error_message(error));
}

// The checks run in this order and the first failure returns, so a config with fps 0 and bitrate 0
// reports only the frame rate; every refusal has the kind "other".
Result<void, CastError> check_cast_config(const CastConfig& config) {
    if (config.fps == 0) {
        return unexpected(make_cast_error("other", "the frame rate must be at least 1"));
    }
    if (config.max_width < 2 || config.max_height < 2) {
        return unexpected(
            make_cast_error("other", "the largest picture size must be at least 2 x 2 pixels"));
    }
    if (config.bitrate == 0) {
        return unexpected(make_cast_error("other", "the bitrate must be above 0 bit/s"));
    }
    return {};
}

}  // namespace tovimar
