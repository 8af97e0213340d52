#include "core/link/identity.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/common/replace_file.hpp"
#include "core/link/openssl_util.hpp"

namespace tovimar {
namespace {

// Subject (and issuer) of the sender's certificate: one commonName and nothing else.
constexpr const char* kCertificateName = "Tovimar Desktop";
// Validity of the sender's certificate; fixed, so that every identity looks alike.
constexpr const char* kNotBefore = "20240101000000Z";
constexpr const char* kNotAfter = "20540101000000Z";
// Bytes of the random serial number (positive: the top bit is cleared).
constexpr int kSerialBytes = 16;

// A file's whole content; nothing when the file does not exist, the system's error when it exists
// but cannot be read.
Result<std::optional<std::vector<std::uint8_t>>, std::error_code> read_whole_file(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<std::vector<std::uint8_t>>();
        }
        return unexpected(std::error_code(errno, std::system_category()));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return unexpected(error);
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    ::close(fd);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

LinkError unreadable(const char* file_name, const std::error_code& error) {
    return LinkError::Network{std::string("the identity file ") + file_name +
                              " cannot be read: " + error.message()};
}

// Whether the PKCS#8 key is the private half of the certificate's public key. A key that does not
// parse belongs to nothing.
bool key_belongs_to(std::span<const std::uint8_t> key_der, std::span<const std::uint8_t> cert_der) {
    const unsigned char* key_cursor = key_der.data();
    openssl::PkeyPtr key(
        d2i_AutoPrivateKey(nullptr, &key_cursor, static_cast<long>(key_der.size())));
    const unsigned char* cert_cursor = cert_der.data();
    openssl::X509Ptr cert(d2i_X509(nullptr, &cert_cursor, static_cast<long>(cert_der.size())));
    const bool belongs = key && cert && X509_get0_pubkey(cert.get()) != nullptr &&
                         EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1;
    ERR_clear_error();
    return belongs;
}

LinkError generator_error(const char* fallback) {
    return LinkError::Protocol{openssl::take_error_text(fallback)};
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
    // The SubjectPublicKeyInfo element (algorithm and key bits) in DER, as the certificate holds
    // it: DER has one encoding for each value, so a certificate that parsed gives its own bytes.
    unsigned char* public_key_info = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &public_key_info);
    if (size <= 0) {
        return unexpected(LinkError::Protocol{
            "certificate: " + openssl::take_error_text("no public key information")});
    }
    Fingerprint fingerprint;
    SHA256(public_key_info, static_cast<std::size_t>(size), fingerprint.data());
    OPENSSL_free(public_key_info);
    return fingerprint;
}

LinkResult<Identity> load_or_create_identity(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return unexpected(network_error_from_io(error));
    }
    // A file that exists but cannot be read (no access, a disk error) is an error: making a new
    // identity over it would make every paired receiver ask for pairing again.
    auto cert = read_whole_file(folder / kCertFileName);
    if (!cert) {
        return unexpected(unreadable(kCertFileName, cert.error()));
    }
    auto key = read_whole_file(folder / kKeyFileName);
    if (!key) {
        return unexpected(unreadable(kKeyFileName, key.error()));
    }
    if (!*cert || !*key) {
        return create_identity(folder);
    }
    auto fingerprint = cert_fingerprint(**cert);
    if (!fingerprint) {
        return unexpected(std::move(fingerprint).error());
    }
    // A key that is not the certificate's (a crash between writing the two files leaves the new
    // key beside the old certificate) could never connect: such a pair counts as none.
    if (!key_belongs_to(**key, **cert)) {
        return create_identity(folder);
    }
    return Identity{std::move(**cert), std::move(**key), *fingerprint};
}

void push_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // OpenSSL writes upper-case digits and a closing zero; the product's texts are lower case.
    std::string digits(2 * bytes.size() + 1, '\0');
    std::size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(digits.data(), digits.size(), &written, bytes.data(), bytes.size(),
                              '\0') != 1) {
        ERR_clear_error();
        return;
    }
    digits.resize(2 * bytes.size());
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](unsigned char digit) { return static_cast<char>(std::tolower(digit)); });
    text += digits;
}

std::string hex_prefix(const Fingerprint& fingerprint, std::size_t n) {
    std::string text;
    push_hex(text, std::span(fingerprint).first(std::min(n, fingerprint.size())));
    return text;
}

}  // namespace tovimar
