// Cuts an H.264 Annex-B byte stream into access units at access unit delimiters, and names the
// NAL units inside a unit. The external ffmpeg encoder inserts a delimiter before every picture,
// so a unit is complete exactly when the next delimiter arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovimar {

// The NAL unit types (low five bits after each 00 00 01 start code) in an Annex-B buffer, in
// order. Type 5 is a coded slice of an IDR picture, i.e. a key frame.
std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> bytes);

// True when the unit holds an IDR slice.
bool is_key_unit(std::span<const std::uint8_t> unit);

class AccessUnitSplitter {
  public:
    // Appends bytes read from the stream and returns every unit they complete, in order. A unit
    // runs from its delimiter's start code (a four-byte start code's leading zero included) up
    // to the next delimiter; the unfinished tail is kept for the next call.
    std::vector<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> bytes);

    // Bytes held for the unfinished unit.
    std::size_t pending_size() const { return pending_.size(); }

  private:
    std::vector<std::uint8_t> pending_;  // starts at the unfinished unit's first byte
    std::size_t scan_from_ = 0;          // next position to test; earlier ones are settled
};

}  // namespace tovimar
