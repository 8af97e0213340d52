// The TLS client configuration with which the sender connects to a receiver.
//
// Receivers present self-signed certificates, so no certificate authority can vouch for them: the
// configuration accepts any server certificate (AcceptAny: no chain, name or date check), and the
// trust decision is the fingerprint pin that the connection makes against the paired-receiver
// store. The TLS library still verifies every handshake signature against the presented
// certificate's key, so a peer that shows a certificate without holding its private key fails the
// handshake. The sender authenticates itself with its own identity as the client certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>
#include <asio/ssl/verify_context.hpp>

#include "core/link/identity.hpp"
#include "core/link/link_error.hpp"

namespace tovimar {

// The server-certificate check: every certificate is accepted, whatever it says.
class AcceptAny {
  public:
    static constexpr const char* kDebugText = "AcceptAny";
    // Called by the TLS library for each certificate of the chain; the library's own verdict
    // (unknown issuer, expired, wrong name) is overruled.
    bool operator()(bool preverified, asio::ssl::verify_context& context) const;
};

// The client certificate: a chain of exactly one certificate and its PKCS#8 private key.
struct TlsClientCredentials {
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> pkcs8_key;
};

TlsClientCredentials tls_client_credentials(const Identity& identity);

// TLS 1.3 and 1.2 only, AcceptAny, the identity as the client certificate, the library's defaults
// for everything else. A key that cannot be loaded or that does not belong to the certificate gives
// LinkError::Protocol with the library's text.
LinkResult<std::shared_ptr<asio::ssl::context>> build_client_tls_config(const Identity& identity);

}  // namespace tovimar
