/*
 * Checks the digest-to-code step against chosen prefixes, and that pairing_code hashes the 83
 * bytes of label, receiver and sender in that order.
 */
#include "core/link/pairing_code.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace tovimar {
namespace {

TEST(PairingCode, DigestPrefixModuloAMillionWithLeadingZeros) {
    struct Case {
        std::array<std::uint8_t, 4> prefix;
        const char* code;
    };
    // The cases cover zero padding (42 gives 000042), the largest prefix (4294967295 gives
    // 967295), and both zero and exactly one million giving 000000.
    for (const Case& c :
         {Case{{0x00, 0x00, 0x00, 0x2a}, "000042"}, Case{{0xff, 0xff, 0xff, 0xff}, "967295"},
          Case{{0x00, 0x00, 0x00, 0x00}, "000000"},
          Case{{0x00, 0x0f, 0x42, 0x40}, "000000"}}) {  // exactly 1,000,000
        std::array<std::uint8_t, 32> digest{};
        std::copy(c.prefix.begin(), c.prefix.end(), digest.begin());
        digest[31] = 0x99;  // only the first four bytes count
        EXPECT_EQ(pairing_code_from_digest(digest), c.code);
    }
}

TEST(PairingCode, HashesLabelThenReceiverThenSender) {
    Fingerprint receiver{};
    Fingerprint sender{};
    receiver.fill(0x11);
    sender.fill(0x22);
    // Builds the expected hash input by hand rather than through pairing_code's fixed-size array,
    // so a wrong order or length there shows up.
    std::string input(kPairingLabel);
    input.append(reinterpret_cast<const char*>(receiver.data()), receiver.size());
    input.append(reinterpret_cast<const char*>(sender.data()), sender.size());
    ASSERT_EQ(input.size(), 83u);
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());

    EXPECT_EQ(pairing_code(receiver, sender), pairing_code_from_digest(digest));
    // Swapping the arguments changes the hash input, so the order of the fingerprints decides the
    // code.
    EXPECT_NE(pairing_code(receiver, sender), pairing_code(sender, receiver));
    EXPECT_EQ(pairing_code(receiver, sender).size(), 6u);
}

}  // namespace
}  // namespace tovimar
