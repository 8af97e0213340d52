#include "core/link/identity.hpp"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "core/link/openssl_util.hpp"
#include "core/link/replace_file.hpp"

namespace tovimar {
namespace {

// Subject (and issuer) of the sender's certificate: one commonName and nothing else.
constexpr const char* kCertificateName = "Tovimar Desktop";
// Validity of the sender's certificate; fixed, so that every identity looks alike.
constexpr const char* kNotBefore = "20240101000000Z";
constexpr const char* kNotAfter = "20540101000000Z";
// Bytes of the random serial number (positive: the top bit is cleared).
constexpr int kSerialBytes = 16;

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

LinkError generator_error(const char* fallback) {
    return LinkError::Protocol{openssl::take_error_text(fallback)};
}

// One DER element (tag, length, contents) found inside a larger encoding.
struct DerElement {
    const unsigned char* start = nullptr;  // first byte of the tag
    long header = 0;                       // bytes of tag and length
    long content = 0;                      // bytes of the contents
    int tag = 0;
    int tag_class = 0;
    long size() const { return header + content; }
};

// Reads the element at *cursor (at most max bytes) and moves the cursor past its header.
std::optional<DerElement> read_element(const unsigned char** cursor, long max) {
    DerElement element;
    element.start = *cursor;
    const int info =
        ASN1_get_object(cursor, &element.content, &element.tag, &element.tag_class, max);
    if (info & 0x80) {
        return std::nullopt;
    }
    element.header = static_cast<long>(*cursor - element.start);
    if (element.content > max - element.header) {
        return std::nullopt;
    }
    return element;
}

// The SubjectPublicKeyInfo element exactly as it stands in a certificate's DER:
//   Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
//                              signature, issuer, validity, subject, subjectPublicKeyInfo, ... } }
std::optional<std::span<const std::uint8_t>> find_public_key_info(
    std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    const auto certificate = read_element(&cursor, static_cast<long>(der.size()));
    if (!certificate || certificate->tag != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const auto tbs = read_element(&cursor, certificate->content);
    if (!tbs || tbs->tag != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const unsigned char* const tbs_end = cursor + tbs->content;
    int field = 0;
    while (cursor < tbs_end) {
        const auto element = read_element(&cursor, static_cast<long>(tbs_end - cursor));
        if (!element) {
            return std::nullopt;
        }
        cursor += element->content;
        // The explicitly tagged version does not count among the six fields before the key.
        const bool version = element->tag_class == V_ASN1_CONTEXT_SPECIFIC && element->tag == 0;
        if (version) {
            continue;
        }
        if (++field == 6) {
            if (element->tag != V_ASN1_SEQUENCE) {
                return std::nullopt;
            }
            return std::span<const std::uint8_t>(element->start,
                                                 static_cast<std::size_t>(element->size()));
        }
    }
    return std::nullopt;
}

LinkResult<openssl::PkeyPtr> generate_key() {
    openssl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return unexpected(generator_error("the key pair could not be made"));
    }
    return key;
}

LinkResult<openssl::X509Ptr> self_sign(EVP_PKEY* key) {
    openssl::X509Ptr cert(X509_new());
    unsigned char serial[kSerialBytes];
    bool ok = cert && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        serial[0] &= 0x7f;
        BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
        BN_free(number);
    }
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    X509_NAME* name = ok ? X509_get_subject_name(cert.get()) : nullptr;
    ok = ok && name &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(kCertificateName), -1,
                                    -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) == 1;
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) {
        return unexpected(generator_error("the certificate could not be made"));
    }
    return cert;
}

LinkResult<Identity> create_identity(const std::filesystem::path& folder) {
    auto key = generate_key();
    if (!key) {
        return unexpected(std::move(key).error());
    }
    auto cert = self_sign(key->get());
    if (!cert) {
        return unexpected(std::move(cert).error());
    }

    Identity identity;
    openssl::Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key->get()));
    unsigned char* key_der = nullptr;
    const int key_size = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &key_der) : -1;
    if (key_size <= 0) {
        return unexpected(generator_error("the key could not be encoded"));
    }
    identity.key_der.assign(key_der, key_der + key_size);
    OPENSSL_clear_free(key_der, static_cast<std::size_t>(key_size));

    unsigned char* cert_der = nullptr;
    const int cert_size = i2d_X509(cert->get(), &cert_der);
    if (cert_size <= 0) {
        return unexpected(generator_error("the certificate could not be encoded"));
    }
    identity.cert_der.assign(cert_der, cert_der + cert_size);
    OPENSSL_free(cert_der);

    const auto as_chars = [](const std::vector<std::uint8_t>& bytes) {
        return std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    if (auto error =
            replace_file(folder / kKeyFileName, as_chars(identity.key_der), kPrivateFileMode)) {
        return unexpected(network_error_from_io(error));
    }
    if (auto error =
            replace_file(folder / kCertFileName, as_chars(identity.cert_der), kPublicFileMode)) {
        return unexpected(network_error_from_io(error));
    }
    auto fingerprint = cert_fingerprint(identity.cert_der);
    if (!fingerprint) {
        return unexpected(std::move(fingerprint).error());
    }
    identity.fingerprint = *fingerprint;
    return identity;
}

}  // namespace

LinkResult<Fingerprint> cert_fingerprint(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    openssl::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cert) {
        return unexpected(
            LinkError::Protocol{"certificate: " + openssl::take_error_text("not a certificate")});
    }
    const auto public_key_info = find_public_key_info(der);
    if (!public_key_info) {
        return unexpected(LinkError::Protocol{"certificate: no public key information"});
    }
    Fingerprint fingerprint;
    SHA256(public_key_info->data(), public_key_info->size(), fingerprint.data());
    return fingerprint;
}

LinkResult<Identity> load_or_create_identity(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return unexpected(network_error_from_io(error));
    }
    auto cert = read_whole_file(folder / kCertFileName);
    auto key = cert ? read_whole_file(folder / kKeyFileName) : std::nullopt;
    if (!cert || !key) {
        return create_identity(folder);
    }
    auto fingerprint = cert_fingerprint(*cert);
    if (!fingerprint) {
        return unexpected(std::move(fingerprint).error());
    }
    return Identity{std::move(*cert), std::move(*key), *fingerprint};
}

void push_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
}

std::string hex_prefix(const Fingerprint& fingerprint, std::size_t n) {
    std::string text;
    push_hex(text, std::span(fingerprint).first(std::min(n, fingerprint.size())));
    return text;
}

}  // namespace tovimar
