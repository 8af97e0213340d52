// libFuzzer target for the bridge's reading of what the page posts: any text is a call, a
// "malformed call" or a call beyond the bounds, never a crash, and the argument of a call survives
// what the program does with it next (the router keeps a copy for the command, commands write it
// out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::shell;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = read_bridge_message(text);
    if (!message) {
        if (message.error() != "malformed call" && !message.error().starts_with("the call is ")) {
            std::abort();
        }
        return 0;
    }
    if (bridge_message_out_of_bounds(text)) {
        std::abort();
    }
    if (message->call == BridgeCall::invoke) {
        const nlohmann::ordered_json kept = message->args;
        (void)kept.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
