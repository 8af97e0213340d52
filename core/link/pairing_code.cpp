/*
 * Derives the six-digit pairing code. SHA-256 runs over the label followed by the receiver
 * fingerprint and then the sender fingerprint, and the first four digest bytes are reduced to six
 * decimal digits.
 */
#include "core/link/pairing_code.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

namespace tovimar {
namespace {

// The code has six decimal digits.
constexpr std::uint32_t kCodeModulus = 1'000'000;

}  // namespace

std::string pairing_code_from_digest(const std::array<std::uint8_t, 32>& digest) {
    // The bytes are read big-endian: 00 0f 42 40 makes 1,000,000, giving 000000, and ff ff ff ff
    // makes 4294967295, giving 967295.
    const std::uint32_t value = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                                std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
    // Six digits and the terminating zero fit in eight bytes; %06u pads with zeros, so 42 becomes
    // 000042.
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % kCodeModulus));
    return text;
}

std::string pairing_code(const Fingerprint& receiver, const Fingerprint& sender) {
    // label (19) | receiver fingerprint (32) | sender fingerprint (32)
    std::array<std::uint8_t, kPairingLabel.size() + 2 * sizeof(Fingerprint)> input{};
    auto out = std::copy(kPairingLabel.begin(), kPairingLabel.end(), input.begin());
    out = std::copy(receiver.begin(), receiver.end(), out);
    std::copy(sender.begin(), sender.end(), out);
    std::array<std::uint8_t, 32> digest{};
    SHA256(input.data(), input.size(), digest.data());
    return pairing_code_from_digest(digest);
}

}  // namespace tovimar
