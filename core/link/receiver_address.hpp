// A receiver's address as the page, the tray, the command line and the network give it.
//
// A receiver is reached at an IPv4 address or an IPv6 address. An IPv6 link-local address
// (fe80::/10) exists on every link of the computer at once, so on Linux it reaches nothing until
// it says which interface to leave by: its text then carries that interface as a zone after a
// percent sign, by name ("fe80::1%eth0") or by index ("fe80::1%2"), and the connection is made with
// that interface as the address's scope. A zone is checked here: it must name an interface this
// computer has, and it is refused on any address that is not link-local, where it would mean
// nothing. A link-local address without a zone is accepted as it always was (it then reaches
// nothing on Linux, and the connection says so).
//
// Avahi hands over a link-local address with the interface it was seen on already attached, so an
// address from discovery parses here as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/common/result.hpp"

namespace tovimar {

// Why a text is no receiver address.
enum class ReceiverAddressFault {
    NotAnAddress,  // not an IPv4 or IPv6 literal (brackets and host names included)
    BadZone,       // an address, but its zone names no interface or stands where none may
};

struct ReceiverAddressError {
    ReceiverAddressFault fault = ReceiverAddressFault::NotAnAddress;
    std::string text;  // English, says what is wrong
};

// The address in `text`: an IPv4 literal, else an IPv6 literal without brackets, with a zone
// ("%name" or "%index") only on a link-local address and only for an interface that exists. The
// address carries the zone's interface index as its scope id (0 without a zone).
Result<asio::ip::address, ReceiverAddressError> parse_receiver_address(std::string_view text);

// True for an IPv6 address in fe80::/10, the ones that need an interface to mean anything.
bool is_link_local(const asio::ip::address& address);

// Of the addresses a receiver was found at (texts as discovery gives them), the one to show and
// cast to: the first IPv4 address that is not self-assigned; else the first IPv6 address that needs
// no interface (not link-local); else the first self-assigned IPv4 address (169.254.0.0/16); else
// the first of the list. Nothing for an empty list.
std::optional<std::string> preferred_receiver_address(const std::vector<std::string>& addresses);

}  // namespace tovimar
