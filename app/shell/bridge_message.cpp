/*
 * Guards and decodes the page's bridge calls. bridge_message_out_of_bounds measures size and
 * nesting with a flat scan, and read_bridge_message refuses any text beyond those bounds before
 * the JSON parser sees it. A parsed text must be an object whose "call" names one of three known
 * shapes, each with its required string field; anything else gets one generic error text.
 */
#include "app/shell/bridge_message.hpp"

namespace tovimar::app::shell {

namespace {

constexpr const char* kMalformed = "malformed call";

}  // namespace

std::optional<std::string> bridge_message_out_of_bounds(std::string_view text,
                                                        std::size_t max_bytes,
                                                        std::size_t max_depth) {
    // Size is checked first, so an oversized text is never scanned.
    if (text.size() > max_bytes) {
        return "the call is too large (over " + std::to_string(max_bytes) + " bytes)";
    }
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Every character inside a string is skipped; a backslash makes the next character inert,
        // so an escaped quote does not end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Depth rises at each opener; with the default of 64, the 65th nested opener is
                // refused at once.
                if (++depth > max_depth) {
                    return "the call is nested too deeply (over " + std::to_string(max_depth) +
                           " levels)";
                }
                break;
            case ']':
            case '}':
                // A stray closing bracket is the parser's to refuse; it must not make room.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
    if (auto refused = bridge_message_out_of_bounds(text)) {
        return unexpected(std::move(*refused));
    }
    // With exceptions off, text that is not valid JSON becomes a discarded value, which is not an
    // object and so is refused as malformed.
    nlohmann::ordered_json message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return unexpected(std::string(kMalformed));
    }
    const auto call = message.find("call");
    if (call == message.end() || !call->is_string()) {
        return unexpected(std::string(kMalformed));
    }
    const std::string& kind = call->get_ref<const std::string&>();
    BridgeMessage read;
    if (kind == "invoke") {
        const auto name = message.find("name");
        if (name == message.end() || !name->is_string()) {
            return unexpected(std::string(kMalformed));
        }
        read.call = BridgeCall::invoke;
        read.name = name->get<std::string>();
        const auto args = message.find("args");
        // The found value is moved out of the parsed message, which is not used afterwards; args
        // may be of any JSON type.
        read.args = args != message.end() ? std::move(*args) : nlohmann::ordered_json::object();
        return read;
    }
    if (kind == "set_title") {
        const auto title = message.find("text");
        if (title == message.end() || !title->is_string()) {
            return unexpected(std::string(kMalformed));
        }
        read.call = BridgeCall::set_title;
        read.text = title->get<std::string>();
        return read;
    }
    if (kind == "version") {
        read.call = BridgeCall::version;
        return read;
    }
    // Any other call name gets the same "malformed call" text as a missing or non-string one.
    return unexpected(std::string(kMalformed));
}

}  // namespace tovimar::app::shell
