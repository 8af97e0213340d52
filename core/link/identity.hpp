// Identity: the sender's own key pair and certificate, kept for good in the application data
// folder.
//
// Receivers know a sender by the key fingerprint of the certificate it shows them: the first 8
// bytes of the fingerprint are the sender's id, and the whole fingerprint enters the six-digit
// pairing code. The sender knows receivers the same way. So the key pair is made once, written to
// "key.der" (PKCS#8 DER) and "cert.der" (DER), and read back at the start of every cast; it is
// never renewed.
//
// What it promises:
// - The fingerprint is the SHA-256 of the certificate's SubjectPublicKeyInfo exactly as encoded
//   inside the certificate, never of a re-encoding, so it matches what any peer computes.
// - New key files are readable by their owner only (mode 0600).
// - A new pair is made only when there is none: either file missing, or a key that is not the
//   certificate's (what a crash between writing the two files leaves). A file that exists but
//   cannot be read is an error, and nothing is written over it.
// - "key.der" is written before "cert.der", each replaced whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/link/link_error.hpp"

namespace tovimar {

// SHA-256 of a certificate's SubjectPublicKeyInfo.
using Fingerprint = std::array<std::uint8_t, 32>;

struct Identity {
    std::vector<std::uint8_t> cert_der;  // the certificate as stored in "cert.der"
    std::vector<std::uint8_t> key_der;   // the private key as stored in "key.der" (PKCS#8)
    Fingerprint fingerprint{};           // cert_fingerprint(cert_der)
};

// File names inside the application data folder.
inline constexpr const char* kCertFileName = "cert.der";
inline constexpr const char* kKeyFileName = "key.der";

// Loads the identity from the folder, or makes, writes and returns a new one when either file is
// missing or the key is not the certificate's. A file that cannot be read is LinkError::Network
// ("the identity file key.der cannot be read: ..."), a certificate that is present but does not
// parse is LinkError::Protocol ("certificate: ..."); neither file is touched then.
LinkResult<Identity> load_or_create_identity(const std::filesystem::path& folder);

// The key fingerprint of a DER certificate. A certificate that does not parse gives
// LinkError::Protocol "certificate: " followed by the parser's text.
LinkResult<Fingerprint> cert_fingerprint(std::span<const std::uint8_t> der);

// Appends two lower-case hexadecimal digits per byte to text.
void push_hex(std::string& text, std::span<const std::uint8_t> bytes);

// The lower-case hexadecimal text of the first n bytes of the fingerprint (2n digits); the
// sender's id is hex_prefix(own fingerprint, kSenderIdBytes).
std::string hex_prefix(const Fingerprint& fingerprint, std::size_t n);

// Bytes of the fingerprint that make the sender's id.
inline constexpr std::size_t kSenderIdBytes = 8;

}  // namespace tovimar
