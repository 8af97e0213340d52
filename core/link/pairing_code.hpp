// The six-digit pairing code that a receiver in pin mode shows the first time a sender connects.
//
// Both ends compute it from the same 19-byte label and both key fingerprints (the receiver's
// first), so the user can compare what the receiver shows with what the sender was given, and a
// peer in the middle, which cannot hold both keys, cannot make the codes agree.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link/identity.hpp"

namespace tovimar {

// The label in front of the fingerprints; receivers use the very same bytes.
inline constexpr std::string_view kPairingLabel = "tovimar pairing sas";
static_assert(kPairingLabel.size() == 19, "receivers hash exactly 19 label bytes");

// SHA-256 over label, receiver fingerprint, sender fingerprint; the first 4 digest bytes as a
// big-endian number modulo 1,000,000, as six digits with leading zeros.
std::string pairing_code(const Fingerprint& receiver, const Fingerprint& sender);

// The code text for a given digest (the last step of pairing_code).
std::string pairing_code_from_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace tovimar
