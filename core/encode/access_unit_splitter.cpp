#include "core/encode/access_unit_splitter.hpp"

namespace tovimar {
namespace {

// NAL unit type of an access unit delimiter.
constexpr std::uint8_t kDelimiterType = 9;
// NAL unit type of a coded slice of an IDR picture.
constexpr std::uint8_t kIdrSliceType = 5;
// A delimiter this close to its unit's start is the unit's own delimiter, not the next one's.
constexpr std::size_t kOwnDelimiterReach = 6;

}  // namespace

std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> types;
    std::size_t i = 0;
    while (i + 3 < bytes.size()) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            types.push_back(bytes[i + 3] & 0x1F);
            i += 3;
        } else {
            i += 1;
        }
    }
    return types;
}

bool is_key_unit(std::span<const std::uint8_t> unit) {
    for (std::uint8_t type : nal_unit_types(unit)) {
        if (type == kIdrSliceType) {
            return true;
        }
    }
    return false;
}

// The scan tests position p for "00 00 01 09-type" at p + 1 .. p + 4. A hit cuts at p when byte
// p is the leading zero of a four-byte start code, else at p + 1, and the scan resumes four bytes
// after the cut. Only positions whose bytes have all arrived are tested, so a position once
// tested is settled, and the next block resumes at `scan_from_` instead of scanning the
// unfinished unit (a large key frame arrives in many blocks) again from its start.
std::vector<std::vector<std::uint8_t>> AccessUnitSplitter::feed(
    std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t unit_start = 0;
    std::size_t p = scan_from_;
    while (p + 4 < pending_.size()) {
        if (pending_[p + 1] == 0 && pending_[p + 2] == 0 && pending_[p + 3] == 1 &&
            (pending_[p + 4] & 0x1F) == kDelimiterType) {
            const std::size_t cut = pending_[p] == 0 ? p : p + 1;
            if (cut - unit_start > kOwnDelimiterReach) {
                units.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(unit_start),
                                   pending_.begin() + static_cast<std::ptrdiff_t>(cut));
                unit_start = cut;
            }
            p = cut + 4;
        } else {
            p += 1;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(unit_start));
    scan_from_ = p - unit_start;
    return units;
}

}  // namespace tovimar
