// FrameCode: a picture's own frame number, drawn on the screen as large black and white blocks so
// that it survives capture, scaling and H.264 at any bitrate a cast uses, and read back from the
// luma plane of the decoded picture at the receiver.
//
// Layout (in screen pixels, whatever the screen's size; a picture of the screen scaled to another
// size is read at the scaled positions):
//
//   plate at (kPlateX, kPlateY), kColumns x kRows blocks of kBlock pixels, on a mid-grey margin
//   row-major bit order, bit 0 top left:
//     bits  0..15  the frame number
//     bits 16..31  the frame number with every bit inverted (a guard: a torn or smeared picture
//                  reads as no number rather than a wrong one)
//
// Numbers are 16 bits: a measurement run is far shorter than 65,536 pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/test-receiver/picture_decoder.hpp"

namespace tovimar::cast_latency {

// The screen size a picture is read for when no other is given.
constexpr int kReferenceWidth = 1920;
constexpr int kReferenceHeight = 1080;
// Large blocks: H.264 keeps a 48-pixel flat area black or white even at its coarsest quantiser.
constexpr int kBlock = 48;
constexpr int kColumns = 8;
constexpr int kRows = 4;
// Grey margin around the blocks, so that neighbouring content does not bleed into the edge blocks.
constexpr int kMargin = 16;
// Top left corner of the plate (margin included); away from the screen edge and the pointer's home.
constexpr int kPlateX = 64;
constexpr int kPlateY = 64;
constexpr int kPlateWidth = kColumns * kBlock + 2 * kMargin;
constexpr int kPlateHeight = kRows * kBlock + 2 * kMargin;

// One pixel colour of the plate, 0x00RRGGBB.
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kGrey = 0x808080;

// The 32 block values (true: white) that carry `number`, in the bit order above.
std::vector<bool> frame_code_bits(std::uint16_t number);

// The plate as 0x00RRGGBB pixels, kPlateWidth x kPlateHeight, rows packed.
std::vector<std::uint32_t> frame_code_plate(std::uint16_t number);

// The number shown by the plate in `picture`, or nothing when its guard bits do not match. The
// plate was drawn on a screen of screen_width x screen_height; the picture may be that screen
// scaled to another size.
std::optional<std::uint16_t> read_frame_code(const test_receiver::Picture& picture,
                                             int screen_width = kReferenceWidth,
                                             int screen_height = kReferenceHeight);

}  // namespace tovimar::cast_latency
