/*
 * Checks the display text of every LinkError variant, including empty reasons. Also checks the
 * variant index, the is and as accessors and equality, and that a refused loopback connection
 * becomes a Network error carrying the operating system's own text.
 */
#include "core/link/link_error.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>

namespace tovimar {
namespace {

struct MessageCase {
    LinkError error;
    std::string text;
};

TEST(LinkErrorTest, EachVariantDisplaysItsText) {
    // An empty reason still keeps the prefix and its trailing space: Refused{""} shows "the
    // receiver refused: ".
    const MessageCase cases[] = {
        {LinkError::Refused{"busy"}, "the receiver refused: busy"},
        {LinkError::Refused{""}, "the receiver refused: "},
        {LinkError::PairingFailed{"wrong_code"}, "pairing failed: wrong_code"},
        {LinkError::PairingFailed{""}, "pairing failed: "},
        {LinkError::CodeRequired{}, "the receiver needs a pairing code"},
        {LinkError::ReceiverChanged{}, "this is not the receiver paired before (its key changed)"},
        {LinkError::Protocol{"a message of 65537 bytes"},
         "protocol error: a message of 65537 bytes"},
        {LinkError::Network{"connecting timed out"}, "network error: connecting timed out"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(link_error_message(c.error), c.text);
    }
}

TEST(LinkErrorTest, VariantsKeepTheirOrderAndPayload) {
    EXPECT_EQ(LinkError(LinkError::Refused{}).index(), 0u);
    EXPECT_EQ(LinkError(LinkError::Network{}).index(), 5u);
    const LinkError refused = LinkError::Refused{"locked"};
    ASSERT_TRUE(refused.is<LinkError::Refused>());
    EXPECT_EQ(refused.as<LinkError::Refused>()->reason, "locked");
    EXPECT_EQ(refused.as<LinkError::PairingFailed>(), nullptr);
    // Equal payloads in different variants compare unequal, since the defaulted operator==
    // compares the whole variant, alternative included.
    EXPECT_NE(refused, LinkError(LinkError::PairingFailed{"locked"}));
}

// A real refused connection on loopback: the text is whatever the operating system says.
TEST(LinkErrorTest, RefusedConnectionCarriesTheSystemText) {
    asio::io_context io;
    asio::ip::tcp::endpoint closed_port;
    {
        // Port 0 makes the system pick a free port. Closing the acceptor at the end of this block
        // leaves that port with no listener, so the connect below is refused.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        closed_port = acceptor.local_endpoint();
    }
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect(closed_port, error);
    ASSERT_EQ(error.value(), ECONNREFUSED);

    const LinkError link_error = network_error_from_io(error);
    ASSERT_TRUE(link_error.is<LinkError::Network>());
    // The expected text is built from the system category's message for the same errno, so the
    // test holds whatever the platform's wording is.
    EXPECT_EQ(link_error_message(link_error),
              "network error: " + std::system_category().message(ECONNREFUSED));
}

}  // namespace
}  // namespace tovimar
