// The text the page posts on the bridge's channel, read into the call it asks for.
//
// The page sends one JSON object per call: {"call": "invoke", "name": ..., "args": ...},
// {"call": "set_title", "text": ...} or {"call": "version"}. Anything else is a malformed call,
// answered as such; nothing the page sends may stop the program.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

struct BridgeMessage {
    enum class Kind { Invoke, SetTitle, Version };
    Kind kind = Kind::Version;
    std::string name;             // Invoke: the command's name
    nlohmann::ordered_json args;  // Invoke: its argument as sent (an empty object when absent)
    std::string text;             // SetTitle: the title
};

// The call `text` asks for, or "malformed call".
Result<BridgeMessage, std::string> read_bridge_message(std::string_view text);

}  // namespace tovimar::app::shell
