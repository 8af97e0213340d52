// Reading one call of the page off the bridge: the JSON text the page posted, checked and taken
// apart before anything else of the program sees it.
//
// The text comes from the web process and is read on the main thread. JSON readers, copies and
// writers walk a value by recursion, so a text nested a hundred thousand levels deep would run the
// main thread out of stack. The text is therefore first measured by a flat scan (its size and how
// deep its arrays and objects nest), and a text beyond either bound is refused with a plain error
// before it is parsed. The page's own calls are a few hundred bytes and three levels deep.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

// The largest call the program reads, in bytes.
inline constexpr std::size_t kBridgeMessageMaxBytes = 1024 * 1024;
// How deeply arrays and objects may nest in a call (the call's own object is level 1).
inline constexpr std::size_t kBridgeMessageMaxDepth = 64;

enum class BridgeCall { invoke, set_title, version };

struct BridgeMessage {
    BridgeCall call = BridgeCall::version;
    std::string name;             // invoke: the command's name
    nlohmann::ordered_json args;  // invoke: its argument value (an empty object when left out)
    std::string text;             // set_title: the new title
};

// Why a text is beyond the bounds, or nothing when it is within them. Reads the text once, front
// to back, without recursion: brackets inside JSON strings do not count.
std::optional<std::string> bridge_message_out_of_bounds(
    std::string_view text, std::size_t max_bytes = kBridgeMessageMaxBytes,
    std::size_t max_depth = kBridgeMessageMaxDepth);

// The call in `text`, or the error the page's call is rejected with: the bound's text, or
// "malformed call" for anything that is not one of the bridge's own three shapes.
Result<BridgeMessage, std::string> read_bridge_message(std::string_view text);

}  // namespace tovimar::app::shell
