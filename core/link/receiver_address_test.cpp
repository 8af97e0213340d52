#include "core/link/receiver_address.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace tovimar {
namespace {

using namespace std::string_literals;

// Every Linux network namespace has its loopback interface, so it stands in for a real link here.
unsigned loopback_index() {
    return if_nametoindex("lo");
}

TEST(ReceiverAddress, LiteralsAndZonesThatReachAReceiver) {
    const unsigned lo = loopback_index();
    ASSERT_NE(lo, 0u);
    const struct {
        std::string text;
        std::string address;  // the parsed address's text, zone aside
        unsigned scope;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20", 0},
        {"::1", "::1", 0},
        {"2001:db8::7", "2001:db8::7", 0},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 0},
        // Without a zone as before: a link-local address names no interface of its own.
        {"fe80::1", "fe80::1", 0},
        // The interface by name, by index, in capitals, and at both ends of fe80::/10.
        {"fe80::1%lo", "fe80::1", lo},
        {"fe80::1%" + std::to_string(lo), "fe80::1", lo},
        {"FE80::ABCD%lo", "fe80::abcd", lo},
        {"febf:ffff::1%lo", "febf:ffff::1", lo},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_receiver_address(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text;
        if (parsed->is_v4()) {
            EXPECT_EQ(parsed->to_string(), c.address) << c.text;
            continue;
        }
        asio::ip::address_v6 v6 = parsed->to_v6();
        EXPECT_EQ(v6.scope_id(), c.scope) << c.text;
        v6.scope_id(0);
        EXPECT_EQ(v6.to_string(), c.address) << c.text;
    }
}

TEST(ReceiverAddress, TextsThatAreRefusedAndWhy) {
    using enum ReceiverAddressFault;
    const std::string not_address = "not an IPv4 or IPv6 address";
    const std::string only_link_local =
        "only a link-local IPv6 address (fe80::/10) names an interface after \"%\"";
    const struct {
        std::string text;
        ReceiverAddressFault fault;
        std::string error;
    } cases[] = {
        {"", NotAnAddress, not_address},
        {"localhost", NotAnAddress, not_address},
        {"1.2.3", NotAnAddress, not_address},
        {"01.2.3.4", NotAnAddress, not_address},
        {"[::1]", NotAnAddress, not_address},
        {"[fe80::1%lo]", NotAnAddress, not_address},
        {"fe80::1 ", NotAnAddress, not_address},
        {"1.2.3.4%lo", NotAnAddress, not_address},
        {"%lo", NotAnAddress, not_address},
        // What follows a zero byte would be dropped by the system's parser.
        {"10.0.0.1\0.evil"s, NotAnAddress, not_address},
        {"fe80::1\0%lo"s, NotAnAddress, not_address},
        // A zone where none means anything: loopback, global, just outside fe80::/10, multicast.
        {"::1%lo", BadZone, only_link_local},
        {"2001:db8::1%1", BadZone, only_link_local},
        {"fec0::1%lo", BadZone, only_link_local},
        {"ff02::1%lo", BadZone, only_link_local},
        // A zone that names no interface of this computer.
        {"fe80::1%", BadZone, "no interface after \"%\""},
        {"fe80::1%tv-nowhere9", BadZone, "no network interface \"tv-nowhere9\" on this computer"},
        {"fe80::1%0", BadZone, "no network interface \"0\" on this computer"},
        {"fe80::1%-1", BadZone, "no network interface \"-1\" on this computer"},
        {"fe80::1%+1", BadZone, "no network interface \"+1\" on this computer"},
        {"fe80::1%4294967297", BadZone, "no network interface \"4294967297\" on this computer"},
        {"fe80::1%lo%lo", BadZone, "no network interface \"lo%lo\" on this computer"},
        {"fe80::1%" + std::string(16, 'e'), BadZone, "no network interface has a name that long"},
        {"fe80::1%" + std::string(5000, '1'), BadZone, "no network interface has a name that long"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_receiver_address(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().fault, c.fault) << c.text;
        EXPECT_EQ(parsed.error().text, c.error) << c.text;
    }
}

TEST(ReceiverAddress, TheAddressAReceiverIsListedUnder) {
    const struct {
        std::vector<std::string> addresses;
        std::optional<std::string> chosen;
    } cases[] = {
        {{}, std::nullopt},
        {{"fe80::1%tv-send", "10.0.0.2"}, "10.0.0.2"},
        {{"2001:db8::2", "fe80::1%tv-send", "10.0.0.2"}, "10.0.0.2"},
        // No IPv4: an address that needs no interface before a link-local one.
        {{"fe80::1%tv-send", "2001:db8::2", "2001:db8::3"}, "2001:db8::2"},
        {{"fe80::1%tv-send", "fd00::5"}, "fd00::5"},
        // Only link-local (the interface need not exist any more to be chosen): the first.
        {{"fe80::1%tv-send", "fe80::2%tv-other"}, "fe80::1%tv-send"},
        {{"fe80::1", "fe80::2"}, "fe80::1"},
        // Text that is no address is only chosen as the first of the list.
        {{"receiver.local", "fe80::1%tv-send"}, "receiver.local"},
        {{"receiver.local", "2001:db8::2"}, "2001:db8::2"},
        {{"10.0.0.2%tv-send", "10.0.0.3"}, "10.0.0.3"},
        // A self-assigned IPv4 address after an IPv6 address that needs no interface, before a
        // link-local IPv6 one, and after any other IPv4 address.
        {{"169.254.7.9", "2001:db8::2"}, "2001:db8::2"},
        {{"fe80::1%tv-send", "169.254.7.9", "169.254.8.1"}, "169.254.7.9"},
        {{"169.254.7.9", "10.0.0.2"}, "10.0.0.2"},
        {{"receiver.local", "169.254.7.9"}, "169.254.7.9"},
        {{"169.255.0.1", "2001:db8::2"}, "169.255.0.1"},
        {{"169.253.255.255", "2001:db8::2"}, "169.253.255.255"},
        {{"169.254.255.255", "fd00::5", "169.254.0.0"}, "fd00::5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferred_receiver_address(c.addresses), c.chosen)
            << testing::PrintToString(c.addresses);
    }
}

}  // namespace
}  // namespace tovimar
