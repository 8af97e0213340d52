#include "tools/test-web-service/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tovimar::test_web_service {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed OpenSSL step into an exception whose message names the step.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test web service certificates: ") + what);
    }
}

Key new_key() {
    // EVP_EC_gen returns null on failure, which check turns into an exception; the unique_ptr
    // frees the key on every path.
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The issuer argument lets extensions that refer to the issuer, such as the authority key
    // identifier, read it; for the self-signed authority both arguments are the same certificate.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Certificate new_certificate(long serial, const char* common_name, EVP_PKEY* key) {
    Certificate certificate(X509_new(), X509_free);
    check(certificate != nullptr, "certificate");
    // Version value 2 means X.509 v3, the version that carries extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // -3600 seconds is one hour before now, and 2 * 24 * 3600 = 172800 seconds is two days after
    // now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Returned without an issuer name and unsigned; the caller sets both.
    return certificate;
}

std::string pem_of(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the string is built before the BIO is
    // freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

ServerCertificates make_server_certificates() {
    Key ca_key = new_key();
    Certificate ca = new_certificate(1, "Tovimar test web service authority", ca_key.get());
    // Issuer equals subject, which makes the authority self-signed.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign authority");

    Key server_key = new_key();
    Certificate server = new_certificate(2, "127.0.0.1", server_key.get());
    // The server's issuer is the authority's subject, so a client trusting ca.pem can link the
    // two.
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // keyid:always takes the issuer's subject key identifier, which the authority was given above;
    // the authority's extensions must therefore exist before this line.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the server's own key.
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    return ServerCertificates{
        .ca_pem = pem_of(ca.get()),
        .certificate_pem = pem_of(server.get()),
        .key_pem = pem_of(server_key.get()),
    };
}

}  // namespace tovimar::test_web_service
