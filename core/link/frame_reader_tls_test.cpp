// read_frame over a real TLS connection on loopback: a receiver that drops the connection without
// the TLS closing message ends the stream between frames and breaks it inside one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/link/frames.hpp"

namespace tovimar {
namespace {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A throw-away self-signed P-256 certificate for the test receiver.
void use_fresh_certificate(asio::ssl::context& context) {
    // The key and certificate are held by unique_ptr with their OpenSSL free functions, so an
    // ASSERT that returns early from this void function still releases them.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    ASSERT_NE(certificate, nullptr);
    // Version value 2 is X.509 v3, because the version field counts from zero.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // The certificate is valid from now for 3600 seconds, which is enough for one test run.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test receiver"), -1, -1, 0);
    // Using the subject as the issuer and signing with the certificate's own key below makes it
    // self-signed. The client accepts it only because it verifies nothing.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), certificate.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key.get()), 1);
}

// Turns one read_frame result into comparable text: the error's message, "message" plus compact
// JSON, or "end" for the empty optional that means the stream ended at or inside a header.
std::string describe(const LinkResult<ControlMessage>& outcome) {
    if (!outcome) {
        return "error " + link_error_message(outcome.error());
    }
    return outcome->has_value() ? "message " + outcome->value().dump() : "end";
}

// CloseNotify sends the TLS closing message before the socket closes. DropConnection only closes
// TCP, which the sender sees as stream_truncated.
enum class Goodbye { CloseNotify, DropConnection };

// A receiver that sends `bytes` and then says goodbye the given way; the sender reads until the
// stream ends or fails and returns what each read_frame call gave.
std::vector<std::string> read_from_receiver(const std::vector<std::uint8_t>& bytes,
                                            Goodbye goodbye) {
    // One io_context runs both coroutines on this thread. run() returns once both have finished,
    // so every local here outlives the lambdas that capture it by reference.
    asio::io_context io;
    asio::ssl::context server_context(asio::ssl::context::tls_server);
    use_fresh_certificate(server_context);
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    client_context.set_verify_mode(asio::ssl::verify_none);

    // Port 0 lets the system pick a free port, and the sender reads it back through
    // local_endpoint(). The acceptor is already listening, so it does not matter which coroutine
    // starts first.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    TlsStream receiver(io, server_context);
    TlsStream sender(io, client_context);
    std::vector<std::string> outcomes;

    auto receive = [&]() -> asio::awaitable<void> {
        co_await acceptor.async_accept(receiver.next_layer(), asio::use_awaitable);
        co_await receiver.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await asio::async_write(receiver, asio::buffer(bytes), asio::use_awaitable);
        if (goodbye == Goodbye::CloseNotify) {
            std::error_code ignored;
            // redirect_error keeps a failed shutdown from throwing out of a detached coroutine, so
            // the close below still runs.
            co_await receiver.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // Closing TCP without the shutdown above is what leaves the sender with a truncated TLS
        // stream.
        receiver.next_layer().close();
    };
    auto send = [&]() -> asio::awaitable<void> {
        co_await sender.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await sender.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        for (;;) {
            const auto outcome = co_await read_frame(sender);
            outcomes.push_back(describe(outcome));
            // Stops at the first error or at the end of the stream (an empty optional), so
            // outcomes ends with exactly one non-message entry.
            if (!outcome || !outcome->has_value()) {
                break;
            }
        }
        sender.next_layer().close();
    };
    asio::co_spawn(io, receive(), asio::detached);
    asio::co_spawn(io, send(), asio::detached);
    io.run();
    return outcomes;
}

// A whole ping control frame followed by raw tail bytes, which may be a partial frame.
std::vector<std::uint8_t> ping_then(std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> bytes = write_control_frame({{"t", "ping"}});
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

const std::string kPing = R"(message {"t":"ping"})";

TEST(FrameReaderTlsTest, ClosingMessageBetweenFramesEndsTheStream) {
    EXPECT_EQ(read_from_receiver(ping_then({}), Goodbye::CloseNotify),
              (std::vector<std::string>{kPing, "end"}));
}

TEST(FrameReaderTlsTest, DroppedConnectionBetweenFramesOrInAHeaderEndsTheStream) {
    EXPECT_EQ(read_from_receiver(ping_then({}), Goodbye::DropConnection),
              (std::vector<std::string>{kPing, "end"}));
    // The tail {2, 0, 0} is 3 of the 5 header bytes, so the stream ends inside a header, and that
    // still counts as the end.
    EXPECT_EQ(read_from_receiver(ping_then({kVideoFrameType, 0, 0}), Goodbye::DropConnection),
              (std::vector<std::string>{kPing, "end"}));
}

TEST(FrameReaderTlsTest, DroppedConnectionInsideAPayloadIsANetworkError) {
    const std::vector<std::string> outcomes = read_from_receiver(
        ping_then({kVideoFrameType, 0, 0, 0, 20, 1, 2, 3, 4, 5}), Goodbye::DropConnection);
    // The expected text is built from the error code's own message, so the test does not depend on
    // its wording.
    const std::error_code truncated = asio::ssl::error::stream_truncated;
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{kPing, "error network error: " + truncated.message()}));
}

}  // namespace
}  // namespace tovimar
