/*
 * Turns a sender identity into an asio TLS client context. tls_client_credentials repackages the
 * identity's DER certificate and PKCS#8 key. build_client_tls_config then applies the version
 * range, the accept-any verify callback, the certificate and the key, in that order, on one shared
 * context. Every OpenSSL refusal comes back as LinkError::Protocol carrying the text that
 * openssl::take_error_text gives, with a fixed phrase passed as its fallback.
 */
#include "core/link/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/link/openssl_util.hpp"

namespace tovimar {
namespace {

// The fallback names the step that failed; it is passed on to openssl::take_error_text together
// with OpenSSL's own error text.
LinkError tls_error(const char* fallback) {
    return LinkError::Protocol{openssl::take_error_text(fallback)};
}

}  // namespace

bool AcceptAny::operator()(bool /*preverified*/, asio::ssl::verify_context& /*context*/) const {
    return true;
}

TlsClientCredentials tls_client_credentials(const Identity& identity) {
    return TlsClientCredentials{{identity.cert_der}, identity.key_der};
}

LinkResult<std::shared_ptr<asio::ssl::context>> build_client_tls_config(const Identity& identity) {
    const auto credentials = tls_client_credentials(identity);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    // Empties OpenSSL's per-thread error queue first, so the text that tls_error reads later
    // belongs to this call's failures and not to earlier work on the thread.
    ERR_clear_error();

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return unexpected(tls_error("the TLS versions were refused"));
    }

    // Peer verification stays on, so the library asks for and checks the server's handshake
    // signature; only its judgement of the certificate itself is replaced.
    std::error_code error;
    context->set_verify_mode(asio::ssl::verify_peer, error);
    if (!error) {
        context->set_verify_callback(AcceptAny{}, error);
    }
    if (error) {
        return unexpected(LinkError::Protocol{error.message()});
    }

    // front() relies on the chain holding one entry, which tls_client_credentials always builds.
    // d2i_X509 gives null for malformed or truncated DER, and that null takes the same refusal
    // path as a rejected certificate.
    const auto& cert = credentials.chain.front();
    const unsigned char* cursor = cert.data();
    openssl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert.size())));
    if (!x509 || SSL_CTX_use_certificate(ctx, x509.get()) != 1) {
        return unexpected(tls_error("the certificate was refused"));
    }
    cursor = credentials.pkcs8_key.data();
    openssl::Pkcs8Ptr pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(credentials.pkcs8_key.size())));
    // The conversion runs only when the PKCS#8 structure parsed. A null key, or a key that
    // SSL_CTX_check_private_key finds does not match the loaded certificate, ends in the key
    // refusal.
    openssl::PkeyPtr key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return unexpected(tls_error("the private key was refused"));
    }
    return context;
}

}  // namespace tovimar
