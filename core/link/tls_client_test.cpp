// The TLS client's trust rule: any server certificate is accepted (expired, self-signed, for
// another name), while the TLS library still checks the server's handshake signature.
#include "core/link/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/link/openssl_util.hpp"
#include "core/link/testing/link_runtime.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar {
namespace {

using test_receiver::Options;
using test_receiver::TestReceiver;

// A self-signed ECDSA P-256 certificate with the given name and validity (YYYYMMDDHHMMSSZ).
Identity make_certificate(const char* name, const char* not_before, const char* not_after) {
    // Each call generates a new key, so two identities made with equal arguments still differ in
    // key and fingerprint.
    openssl::PkeyPtr key(EVP_EC_gen("P-256"));
    openssl::X509Ptr cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Issuer equal to subject, with the certificate signed by its own key below, makes it
    // self-signed; no chain exists for the client to check.
    X509_set_issuer_name(cert.get(), subject);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), not_before);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), not_after);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());

    Identity identity;
    unsigned char* der = nullptr;
    // i2d_X509 allocates the output buffer because der starts as null; it is copied into the
    // identity and then released with OPENSSL_free.
    int size = i2d_X509(cert.get(), &der);
    identity.cert_der.assign(der, der + size);
    OPENSSL_free(der);
    openssl::Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
    der = nullptr;
    size = i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &der);
    identity.key_der.assign(der, der + size);
    OPENSSL_free(der);
    // value() throws if the fingerprint cannot be computed, which fails the test instead of
    // returning an identity with no pin.
    identity.fingerprint = cert_fingerprint(identity.cert_der).value();
    return identity;
}

// Forwards one connection between the sender and a receiver; when told to, it spoils the last
// byte of the receiver's TLS 1.2 ServerKeyExchange, which carries the server's signature.
class TamperingProxy {
  public:
    // Port 0 lets the system pick a free loopback port, which endpoint() reports. The proxy thread
    // starts at once and blocks in accept.
    TamperingProxy(asio::ip::tcp::endpoint receiver, bool tamper)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), receiver_(receiver) {
        thread_ = std::thread([this, tamper] { run(tamper); });
    }
    ~TamperingProxy() {
        // shutdown() wakes the proxy's blocking calls (close() from another thread would not);
        // the sockets themselves are closed once its thread has ended.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        ::shutdown(client_.native_handle(), SHUT_RDWR);
        ::shutdown(server_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    bool tampered() const { return tampered_; }

  private:
    void run(bool tamper) {
        std::error_code error;
        // Exactly one connection is accepted; a second connect to this proxy is never served.
        acceptor_.accept(client_, error);
        if (!error) {
            server_.connect(receiver_, error);
        }
        if (error) {
            return;
        }
        // The sender-to-receiver direction is copied untouched on its own thread, while this
        // thread inspects and rewrites the receiver's records.
        std::thread upstream([this] { pump(client_, server_); });
        forward_records(tamper);
        ::shutdown(client_.native_handle(), SHUT_RDWR);
        ::shutdown(server_.native_handle(), SHUT_RDWR);
        upstream.join();
    }

    static void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
        std::vector<char> buffer(16384);
        std::error_code error;
        for (;;) {
            const std::size_t n = from.read_some(asio::buffer(buffer), error);
            // A read or write failure, or a short write, half-closes the destination so the peer
            // sees end of stream instead of waiting.
            if (error || asio::write(to, asio::buffer(buffer, n), error) != n || error) {
                ::shutdown(to.native_handle(), SHUT_WR);
                return;
            }
        }
    }

    // TLS records from the receiver: type (1), version (2), length (2), then the fragment; a
    // handshake fragment holds messages of type (1) and length (3).
    void forward_records(bool tamper) {
        std::error_code error;
        for (;;) {
            std::array<std::uint8_t, 5> header{};
            asio::read(server_, asio::buffer(header), error);
            if (error) {
                return;
            }
            // The 16-bit length sits big-endian in header bytes 3 and 4. For example, 0x01 and
            // 0x2C give a 300-byte fragment.
            std::vector<std::uint8_t> fragment(header[3] << 8 | header[4]);
            asio::read(server_, asio::buffer(fragment), error);
            if (error) {
                return;
            }
            // Record type 22 is a handshake record. Only the first record that contains a matching
            // message is spoiled; later records pass unchanged.
            if (tamper && header[0] == 22 && !tampered_) {
                // Walks the handshake messages in the fragment. Each has a 4-byte header with a
                // 24-bit length, and the walk stops when fewer than 4 bytes remain or a length
                // runs past the fragment.
                for (std::size_t at = 0; at + 4 <= fragment.size();) {
                    const std::size_t length =
                        fragment[at + 1] << 16 | fragment[at + 2] << 8 | fragment[at + 3];
                    if (fragment[at] == 12 && at + 4 + length <= fragment.size()) {
                        // Message type 12 is ServerKeyExchange. Its last byte is at at + 3 +
                        // length: a message at offset 0 with length 100 spans bytes 0 through 103.
                        // Flipping one bit there corrupts the signature.
                        fragment[at + 3 + length] ^= 0x01;
                        tampered_ = true;
                    }
                    at += 4 + length;
                }
            }
            asio::write(client_, asio::buffer(header), error);
            asio::write(client_, asio::buffer(fragment), error);
            if (error) {
                return;
            }
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket client_{io_};
    asio::ip::tcp::socket server_{io_};
    asio::ip::tcp::endpoint receiver_;
    // Atomic because the proxy thread sets it while the test thread reads it through tampered().
    std::atomic<bool> tampered_{false};
    std::thread thread_;
};

class TlsClientTest : public ::testing::Test {
  protected:
    testing::LinkRuntime link;
};

// The certificate carries a name other than the receiver's and expired long ago, yet the
// connection succeeds. The store then pins exactly that certificate's fingerprint.
TEST_F(TlsClientTest, AnyServerCertificateIsAcceptedAndPinnedByItsKey) {
    Options options;
    options.certificate = make_certificate("elsewhere.example", "20000101000000Z",
                                           "20010101000000Z");  // long expired
    TestReceiver receiver(options);
    auto session = link.connect(receiver.endpoint());
    ASSERT_TRUE(session) << link_error_message(session.error());
    EXPECT_EQ(pinned_fingerprint(link.known(), "test-receiver"), options.certificate->fingerprint);
    link.close(std::move(*session));
}

TEST_F(TlsClientTest, SpoiledHandshakeSignatureFailsTheHandshake) {
    Options options;
    // TLS 1.2 is required because in TLS 1.3 the server's signature travels encrypted and the
    // proxy could not find it.
    options.tls12_only = true;
    TestReceiver receiver(options);
    {
        // An honest pass through a proxy first shows that the proxy itself does not break
        // connections, so the later failure comes from the flipped bit.
        TamperingProxy honest(receiver.endpoint(), false);
        auto session = link.connect(honest.endpoint());
        ASSERT_TRUE(session) << link_error_message(session.error());
        link.close(std::move(*session));
    }
    TamperingProxy spoiling(receiver.endpoint(), true);
    auto session = link.connect(spoiling.endpoint());
    // Checked so that a failure with no tampering cannot pass the test by accident.
    EXPECT_TRUE(spoiling.tampered());
    ASSERT_FALSE(session);
    // The library refuses the signature ("bad signature"); its wording is its own.
    EXPECT_TRUE(session.error().is<LinkError::Network>()) << link_error_message(session.error());
    // The receiver counts only completed handshakes, so the spoiled attempt does not reach one.
    EXPECT_EQ(receiver.observations().tls_handshakes, 1);  // only the honest one
}

TEST(TlsClientConfig, TlsOneTwoAndOneThreeOnlyWithTheIdentityAsClientCertificate) {
    const Identity identity =
        make_certificate("Tovimar Desktop", "20240101000000Z", "20540101000000Z");
    auto config = build_client_tls_config(identity);
    ASSERT_TRUE(config) << link_error_message(config.error());
    SSL_CTX* ctx = (*config)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    // Only the peer bit is tested, because other verify flags may be set alongside it.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);

    const auto credentials = tls_client_credentials(identity);
    ASSERT_EQ(credentials.chain.size(), 1u);
    EXPECT_EQ(credentials.chain[0], identity.cert_der);
    EXPECT_EQ(credentials.pkcs8_key, identity.key_der);
}

TEST(TlsClientConfig, KeyThatIsNotTheCertificatesOrNotPkcs8IsAProtocolError) {
    Identity mismatched = make_certificate("a", "20240101000000Z", "20540101000000Z");
    // The key of a second, independent certificate: it parses, but SSL_CTX_check_private_key
    // rejects it for this certificate.
    mismatched.key_der = make_certificate("b", "20240101000000Z", "20540101000000Z").key_der;
    Identity garbage = mismatched;
    // These bytes do not yield a usable PKCS#8 key, so loading fails earlier than in the
    // mismatched case.
    garbage.key_der = {0x30, 0x03, 0x02, 0x01, 0x00};
    for (const Identity& identity : {mismatched, garbage}) {
        auto config = build_client_tls_config(identity);
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().is<LinkError::Protocol>());
    }
}

}  // namespace
}  // namespace tovimar
