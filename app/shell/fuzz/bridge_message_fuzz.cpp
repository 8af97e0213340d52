// libFuzzer target for the bridge's reading of what the page posts: any text is a call or a
// "malformed call", never a crash, and the argument of a call survives what the program does with
// it next (the router keeps a copy for the command, commands write it out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tovimar::app::shell::BridgeMessage;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = tovimar::app::shell::read_bridge_message(text);
    if (!message) {
        if (message.error() != "malformed call") {
            std::abort();
        }
        return 0;
    }
    if (message->kind == BridgeMessage::Kind::Invoke) {
        const nlohmann::ordered_json kept = message->args;
        (void)kept.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
