/*
 * Turns a 16-bit frame number into the 8 x 4 block plate drawn on the screen, and reads it back
 * from a decoded picture. code_word packs the number and its bitwise inverse into one 32-bit word.
 * frame_code_bits spreads that word over the blocks and frame_code_plate paints them.
 * read_frame_code samples each block centre in the luma plane, rebuilds the word, and accepts the
 * number only when the high half is the inverse of the low half.
 */
#include "bench/cast_latency/frame_code.hpp"

#include <algorithm>

namespace tovimar::cast_latency {

namespace {

constexpr int kBits = kColumns * kRows;
constexpr int kNumberBits = 16;
// Side of the square sampled at each block centre: small enough to stay clear of the block's
// blurred edges, large enough to average out coding noise.
constexpr int kSample = 16;
// Black is 16 and white 235 in the decoded luma; anything in between is decided by the midpoint.
constexpr double kLumaThreshold = 125.0;

// For example, number 0x0001 gives the word 0xFFFE0001: the low half is the number and the high
// half its inverse.
std::uint32_t code_word(std::uint16_t number) {
    return static_cast<std::uint32_t>(number) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(~number)) << kNumberBits);
}

}  // namespace

std::vector<bool> frame_code_bits(std::uint16_t number) {
    const std::uint32_t word = code_word(number);
    std::vector<bool> bits(kBits);
    for (int bit = 0; bit < kBits; ++bit) {
        bits[bit] = ((word >> bit) & 1U) != 0;
    }
    return bits;
}

std::vector<std::uint32_t> frame_code_plate(std::uint16_t number) {
    std::vector<std::uint32_t> plate(static_cast<std::size_t>(kPlateWidth) * kPlateHeight, kGrey);
    const auto bits = frame_code_bits(number);
    for (int bit = 0; bit < kBits; ++bit) {
        // Bit 9 is column 1, row 1: its block starts at (64, 64) inside the plate, past the
        // 16-pixel margin.
        const int left = kMargin + (bit % kColumns) * kBlock;
        const int top = kMargin + (bit / kColumns) * kBlock;
        const std::uint32_t colour = bits[bit] ? kWhite : kBlack;
        for (int row = top; row < top + kBlock; ++row) {
            std::fill_n(plate.begin() + static_cast<std::ptrdiff_t>(row) * kPlateWidth + left,
                        kBlock, colour);
        }
    }
    return plate;
}

std::optional<std::uint16_t> read_frame_code(const test_receiver::Picture& picture,
                                             int screen_width, int screen_height) {
    // An empty picture or a zero screen size returns before any scaling or sampling.
    if (picture.width <= 0 || picture.height <= 0 || picture.planes[0].empty() ||
        screen_width <= 0 || screen_height <= 0) {
        return std::nullopt;
    }
    const double scale_x = static_cast<double>(picture.width) / screen_width;
    const double scale_y = static_cast<double>(picture.height) / screen_height;
    std::uint32_t word = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const double centre_x = kPlateX + kMargin + (bit % kColumns) * kBlock + kBlock / 2.0;
        const double centre_y = kPlateY + kMargin + (bit / kColumns) * kBlock + kBlock / 2.0;
        const int side_x = std::max(1, static_cast<int>(kSample * scale_x));
        const int side_y = std::max(1, static_cast<int>(kSample * scale_y));
        // For example, reading a 1920-wide screen from a 1280-wide picture gives scale 2/3. Bit
        // 0's centre x of 104 becomes 69, the side of 16 becomes 10, and the square starts at 64.
        const int left = static_cast<int>(centre_x * scale_x) - side_x / 2;
        const int top = static_cast<int>(centre_y * scale_y) - side_y / 2;
        if (picture.mean_yuv(left, top, side_x, side_y)[0] > kLumaThreshold) {
            word |= 1U << bit;
        }
    }
    // A screen of one flat colour reads as all zero bits or all one bits, so the high half equals
    // the low half and fails the guard.
    const auto number = static_cast<std::uint16_t>(word & 0xFFFFU);
    const auto guard = static_cast<std::uint16_t>(word >> kNumberBits);
    if (guard != static_cast<std::uint16_t>(~number)) {
        return std::nullopt;
    }
    return number;
}

}  // namespace tovimar::cast_latency
