#include "app/shell/bridge_message.hpp"

namespace tovimar::app::shell {

Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
    const auto malformed = [] { return unexpected(std::string("malformed call")); };
    nlohmann::ordered_json message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("call") || !message["call"].is_string()) {
        return malformed();
    }
    BridgeMessage call;
    const std::string kind = message["call"];
    if (kind == "invoke" && message.contains("name") && message["name"].is_string()) {
        call.kind = BridgeMessage::Kind::Invoke;
        call.name = message["name"].get<std::string>();
        call.args = message.contains("args") ? message["args"] : nlohmann::ordered_json::object();
    } else if (kind == "set_title" && message.contains("text") && message["text"].is_string()) {
        call.kind = BridgeMessage::Kind::SetTitle;
        call.text = message["text"].get<std::string>();
    } else if (kind == "version") {
        call.kind = BridgeMessage::Kind::Version;
    } else {
        return malformed();
    }
    return call;
}

}  // namespace tovimar::app::shell
