#include "core/link/receiver_address.hpp"

#include <net/if.h>

#include <charconv>
#include <system_error>

namespace tovimar {
namespace {

// The longest interface name Linux gives (IF_NAMESIZE counts the terminating zero).
constexpr std::size_t kLongestInterfaceName = IF_NAMESIZE - 1;

Unexpected<ReceiverAddressError> fault(ReceiverAddressFault kind, std::string text) {
    return unexpected(ReceiverAddressError{kind, std::move(text)});
}

// The index of the interface a zone names: by name first (as the system's own tools read it), else
// by number. Interface names are short; a longer zone can only be a number.
Result<unsigned, std::string> zone_interface(std::string_view zone) {
    if (zone.empty()) {
        return unexpected(std::string("no interface after \"%\""));
    }
    if (zone.size() <= kLongestInterfaceName) {
        const std::string name(zone);
        if (const unsigned index = if_nametoindex(name.c_str()); index != 0) {
            return index;
        }
    }
    unsigned index = 0;
    const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    char name[IF_NAMESIZE] = {};
    if (error == std::errc() && end == zone.data() + zone.size() && index != 0 &&
        if_indextoname(index, name) != nullptr) {
        return index;
    }
    if (zone.size() > kLongestInterfaceName) {
        return unexpected(std::string("no network interface has a name that long"));
    }
    return unexpected("no network interface \"" + std::string(zone) + "\" on this computer");
}

// What kind of address a text from discovery holds, zone aside: the choice among a receiver's
// addresses must not depend on whether an interface is still there. The kinds that are chosen come
// first, in the order they are preferred.
enum class AddressKind { Ipv4, Routable, Ipv4LinkLocal, LinkLocal, Other };

// A self-assigned IPv4 address (169.254.0.0/16): what a computer takes when no one gives it one.
bool is_ipv4_link_local(const asio::ip::address_v4& v4) {
    return (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
}

AddressKind address_kind(const std::string& text) {
    std::error_code error;
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, error);
    if (!error) {
        return is_ipv4_link_local(v4) ? AddressKind::Ipv4LinkLocal : AddressKind::Ipv4;
    }
    const asio::ip::address_v6 v6 =
        asio::ip::make_address_v6(text.substr(0, text.find('%')), error);
    if (error) {
        return AddressKind::Other;
    }
    return v6.is_link_local() ? AddressKind::LinkLocal : AddressKind::Routable;
}

}  // namespace

Result<asio::ip::address, ReceiverAddressError> parse_receiver_address(std::string_view text) {
    const ReceiverAddressFault not_address = ReceiverAddressFault::NotAnAddress;
    // The system's parser stops at a zero byte; what follows it must not pass unseen.
    if (text.find('\0') != std::string_view::npos) {
        return fault(not_address, "not an IPv4 or IPv6 address");
    }
    std::error_code error;
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(std::string(text), error);
    if (!error) {
        return asio::ip::address(v4);
    }
    const std::size_t percent = text.find('%');
    asio::ip::address_v6 v6 =
        asio::ip::make_address_v6(std::string(text.substr(0, percent)), error);
    if (error) {
        return fault(not_address, "not an IPv4 or IPv6 address");
    }
    if (percent == std::string_view::npos) {
        return asio::ip::address(v6);
    }
    if (!v6.is_link_local()) {
        return fault(ReceiverAddressFault::BadZone,
                     "only a link-local IPv6 address (fe80::/10) names an interface after \"%\"");
    }
    Result<unsigned, std::string> interface = zone_interface(text.substr(percent + 1));
    if (!interface) {
        return fault(ReceiverAddressFault::BadZone, std::move(interface).error());
    }
    v6.scope_id(*interface);
    return asio::ip::address(v6);
}

bool is_link_local(const asio::ip::address& address) {
    return address.is_v6() && address.to_v6().is_link_local();
}

std::optional<std::string> preferred_receiver_address(const std::vector<std::string>& addresses) {
    if (addresses.empty()) {
        return std::nullopt;
    }
    // A self-assigned IPv4 address reaches the receiver only on a link where both ends took one;
    // on a network that gives out IPv6 addresses alone, the routable IPv6 address is the one that
    // answers.
    const std::string* chosen = nullptr;
    AddressKind chosen_kind = AddressKind::LinkLocal;
    for (const std::string& text : addresses) {
        const AddressKind kind = address_kind(text);
        if (kind < chosen_kind) {
            chosen = &text;
            chosen_kind = kind;
        }
    }
    return chosen != nullptr ? *chosen : addresses.front();
}

}  // namespace tovimar
