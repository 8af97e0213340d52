/*
 * Tests load_or_create_identity against real folders on disk. The first call makes and writes a
 * key pair, later calls read it back, and damaged or mismatched files lead either to a new pair or
 * to an error, depending on whether they can be read. The helpers read and write files as raw
 * bytes and parse DER with OpenSSL, so subject, validity, curve and fingerprint are checked apart
 * from the code under test. Each test makes its own TempFolder, and the last test covers push_hex
 * and hex_prefix.
 */
#include "core/link/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/link/testing/temp_folder.hpp"

namespace tovimar {
namespace {

// Returns the whole file as bytes. A file that does not open gives an empty vector, since the
// iterators compare equal at once.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates first, so the new bytes replace the file whole; used to plant broken certificates and
// wrong keys.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A null pointer when the bytes are not a DER certificate; X509Free releases the certificate when
// the pointer goes away.
std::unique_ptr<X509, X509Free> parse(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &cursor, der.size()));
}

TEST(Identity, FreshFolderGetsAKeyPairWhoseFilesGiveTheSameFingerprint) {
    testing::TempFolder folder;
    // Neither folder exists yet, so this also checks that load_or_create_identity creates the
    // folders it needs.
    const auto where = folder.path() / "nested" / "config";
    auto identity = load_or_create_identity(where);
    ASSERT_TRUE(identity) << link_error_message(identity.error());

    // The key is written first, and only its owner may read it.
    struct stat key_stat {};
    struct stat cert_stat {};
    ASSERT_EQ(stat((where / "key.der").c_str(), &key_stat), 0);
    ASSERT_EQ(stat((where / "cert.der").c_str(), &cert_stat), 0);
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    // Times have whole-second resolution, so this only shows the key was not written after the
    // certificate; equal seconds pass.
    EXPECT_LE(key_stat.st_mtim.tv_sec, cert_stat.st_mtim.tv_sec);

    EXPECT_EQ(read_file(where / "cert.der"), identity->cert_der);
    EXPECT_EQ(read_file(where / "key.der"), identity->key_der);
    // The second call must read the files back, not make a new pair: same fingerprint, same
    // certificate bytes.
    auto again = load_or_create_identity(where);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, identity->fingerprint);
    EXPECT_EQ(again->cert_der, identity->cert_der);
}

TEST(Identity, CertificateHasTheFixedSubjectValidityAndNoExtensions) {
    testing::TempFolder folder;
    auto identity = load_or_create_identity(folder.path());
    ASSERT_TRUE(identity);
    auto cert = parse(identity->cert_der);
    ASSERT_TRUE(cert);

    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    // X509_NAME_oneline writes each entry as "/KEY=value", so one CN entry gives exactly this
    // text.
    EXPECT_STREQ(subject, "/CN=Tovimar Desktop");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    // self_sign adds no extensions, so the certificate has none.
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    ASN1_TIME* not_before = ASN1_TIME_new();
    ASN1_TIME* not_after = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(not_before, "20240101000000Z");
    ASN1_TIME_set_string_X509(not_after, "20540101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), not_before), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), not_after), 0);
    ASN1_TIME_free(not_before);
    ASN1_TIME_free(not_after);

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    // "prime256v1" is OpenSSL's group name for P-256, the curve generate_key asks for.
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), key), 1);  // self-signed with its own key
}

TEST(Identity, FingerprintIsTheDigestOfThePublicKeyInfoAsEncoded) {
    testing::TempFolder folder;
    auto identity = load_or_create_identity(folder.path());
    ASSERT_TRUE(identity);
    auto cert = parse(identity->cert_der);
    ASSERT_TRUE(cert);

    // The SubjectPublicKeyInfo is found in the certificate's bytes by searching for its encoding.
    unsigned char* info = nullptr;
    const int info_size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &info);
    ASSERT_GT(info_size, 0);
    const std::vector<std::uint8_t> info_bytes(info, info + info_size);
    OPENSSL_free(info);
    const auto& der = identity->cert_der;
    // Finding the re-encoded SubjectPublicKeyInfo verbatim in the stored certificate shows the
    // digest covers the bytes a peer sees.
    EXPECT_NE(std::search(der.begin(), der.end(), info_bytes.begin(), info_bytes.end()), der.end());

    Fingerprint expected{};
    SHA256(info_bytes.data(), info_bytes.size(), expected.data());
    EXPECT_EQ(identity->fingerprint, expected);

    // Not the digest of the bare key bits.
    unsigned char* raw = nullptr;
    // i2d_PublicKey gives only the EC point without the algorithm, so its digest must differ from
    // the fingerprint.
    const int raw_size = i2d_PublicKey(X509_get0_pubkey(cert.get()), &raw);
    ASSERT_GT(raw_size, 0);
    Fingerprint bare{};
    SHA256(raw, raw_size, bare.data());
    OPENSSL_free(raw);
    EXPECT_NE(identity->fingerprint, bare);
}

TEST(Identity, MissingKeyMakesANewPair) {
    testing::TempFolder folder;
    auto first = load_or_create_identity(folder.path());
    ASSERT_TRUE(first);
    // The certificate stays, but a missing key alone is enough for a new pair, and both files are
    // written again.
    std::filesystem::remove(folder.path() / "key.der");
    auto second = load_or_create_identity(folder.path());
    ASSERT_TRUE(second);
    EXPECT_NE(second->fingerprint, first->fingerprint);
    EXPECT_EQ(read_file(folder.path() / "cert.der"), second->cert_der);
    EXPECT_EQ(read_file(folder.path() / "key.der"), second->key_der);
}

TEST(Identity, BrokenCertificateIsAnErrorAndTouchesNothing) {
    testing::TempFolder folder;
    auto first = load_or_create_identity(folder.path());
    ASSERT_TRUE(first);
    const std::vector<std::uint8_t> garbage = {0x30, 0x82, 0x13, 0x37, 0xde, 0xad, 0xbe, 0xef};
    // These bytes do not parse as a certificate. The load fails before any write, so the key file
    // must keep the first identity's bytes.
    write_file(folder.path() / "cert.der", garbage);

    auto loaded = load_or_create_identity(folder.path());
    ASSERT_FALSE(loaded);
    const auto* protocol = loaded.error().as<LinkError::Protocol>();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->text.rfind("certificate: ", 0), 0u) << protocol->text;
    EXPECT_EQ(read_file(folder.path() / "cert.der"), garbage);
    EXPECT_EQ(read_file(folder.path() / "key.der"), first->key_der);
}

// A file that is there but cannot be read (here: a folder in its place, which even the root user
// cannot read as a file) is an error; the other file is left as it was, so the identity comes back
// once the file can be read again.
TEST(Identity, AFileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
    // Each file in turn is made unreadable while the other stays intact.
    for (const char* unreadable : {"cert.der", "key.der"}) {
        SCOPED_TRACE(unreadable);
        testing::TempFolder folder;
        auto first = load_or_create_identity(folder.path());
        ASSERT_TRUE(first);
        const auto other =
            folder.path() / (unreadable == std::string("cert.der") ? "key.der" : "cert.der");
        const std::vector<std::uint8_t> other_bytes = read_file(other);
        std::filesystem::remove(folder.path() / unreadable);
        // Opening a directory read-only succeeds, but reading it fails with EISDIR; its system
        // message is the "Is a directory" the test expects.
        std::filesystem::create_directory(folder.path() / unreadable);

        auto loaded = load_or_create_identity(folder.path());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(link_error_message(loaded.error()),
                  std::string("network error: the identity file ") + unreadable +
                      " cannot be read: Is a directory");
        EXPECT_EQ(read_file(other), other_bytes);
        // The directory is left in place: the identity code never removes or replaces a file it
        // could not read.
        EXPECT_TRUE(std::filesystem::is_directory(folder.path() / unreadable));
    }
}

// A key that is not the certificate's can never connect: what a crash between writing the new key
// and the new certificate leaves, or a damaged key file. Such a pair counts as none.
TEST(Identity, AKeyThatIsNotTheCertificatesCountsAsNone) {
    testing::TempFolder elsewhere;
    auto stranger = load_or_create_identity(elsewhere.path());
    ASSERT_TRUE(stranger);
    // One key is valid but belongs to another certificate, and the other does not parse at all;
    // key_belongs_to is false for both, so each leads to a new pair.
    const std::vector<std::vector<std::uint8_t>> wrong_keys = {stranger->key_der, {0x30, 0x03, 1}};
    for (const auto& wrong_key : wrong_keys) {
        testing::TempFolder folder;
        auto first = load_or_create_identity(folder.path());
        ASSERT_TRUE(first);
        write_file(folder.path() / "key.der", wrong_key);

        auto second = load_or_create_identity(folder.path());
        ASSERT_TRUE(second) << link_error_message(second.error());
        EXPECT_NE(second->fingerprint, first->fingerprint);
        EXPECT_EQ(read_file(folder.path() / "cert.der"), second->cert_der);
        EXPECT_EQ(read_file(folder.path() / "key.der"), second->key_der);
        const unsigned char* cursor = second->key_der.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, second->key_der.size());
        ASSERT_TRUE(key);
        // Confirms that the new key is the private half of the new certificate's public key.
        EXPECT_EQ(X509_check_private_key(parse(second->cert_der).get(), key), 1);
        EVP_PKEY_free(key);

        // A third load keeps the new pair, so a repaired folder is stable and is not regenerated
        // on every start.
        auto third = load_or_create_identity(folder.path());
        ASSERT_TRUE(third);
        EXPECT_EQ(third->fingerprint, second->fingerprint);
    }
}

TEST(Identity, FolderThatCannotBeMadeIsANetworkError) {
    testing::TempFolder folder;
    write_file(folder.path() / "file", {1});
    // A path below a regular file cannot be created; create_directories fails and the error
    // surfaces as LinkError::Network.
    auto loaded = load_or_create_identity(folder.path() / "file" / "below");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<LinkError::Network>());
}

TEST(Hex, PrefixAndPush) {
    Fingerprint fingerprint{};
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        // Byte i is i*17, giving 0x00, 0x11, 0x22, and so on, so the first 8 bytes print as
        // "0011223344556677".
        fingerprint[i] = static_cast<std::uint8_t>(i * 17);
    }
    EXPECT_EQ(hex_prefix(fingerprint, 8), "0011223344556677");
    // n = 0 gives an empty span, and push_hex returns at once without calling OpenSSL.
    EXPECT_EQ(hex_prefix(fingerprint, 0), "");
    std::string text = "x";
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    push_hex(text, bytes);
    // Digits are appended after the existing text, two per byte, with leading zeros and in lower
    // case.
    EXPECT_EQ(text, "x000fa0ff");
}

}  // namespace
}  // namespace tovimar
