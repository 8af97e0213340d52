// Fuzz target: the receiver address parser and the choice among a receiver's addresses.
//
// The input is an address as the page, the tray's browse or the command line may hand it over.
// Whatever it is, the parser either refuses it (a zone fault only where there is a zone) or gives
// an address whose own text parses back to the same address and scope; a scope is only ever set
// on a link-local address. Split at line ends, the input is also a receiver's address list: the
// chosen address is one of its entries.
//
// Seeds in corpus/receiver_address: IPv4 and IPv6 literals, zones by name and by number on
// link-local and other addresses, brackets, zero bytes and an overlong zone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/link/receiver_address.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tovimar::parse_receiver_address(text);
    if (parsed) {
        if (parsed->is_v6() && parsed->to_v6().scope_id() != 0) {
            require(tovimar::is_link_local(*parsed));
        }
        const auto again = tovimar::parse_receiver_address(parsed->to_string());
        require(again.has_value() && *again == *parsed);
    } else {
        require(!parsed.error().text.empty());
        if (parsed.error().fault == tovimar::ReceiverAddressFault::BadZone) {
            require(text.find('%') != std::string_view::npos);
        }
    }

    std::vector<std::string> addresses;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        addresses.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto chosen = tovimar::preferred_receiver_address(addresses);
    require(chosen.has_value());
    bool listed = false;
    for (const std::string& address : addresses) {
        listed = listed || address == *chosen;
    }
    require(listed);
    return 0;
}
