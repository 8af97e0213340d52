// libFuzzer target for the access-unit splitter, which reads whatever the external ffmpeg
// program writes. The first input byte chooses the read size; the rest is the stream. It checks
// that no byte is lost or invented, that the read size never changes the units, and that the
// NAL scanner stays inside each unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/encode/access_unit_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    tovimar::AccessUnitSplitter whole;
    const auto expected = whole.feed(stream);

    tovimar::AccessUnitSplitter pieces;
    std::vector<std::vector<std::uint8_t>> units;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (auto& unit : pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)))) {
            units.push_back(std::move(unit));
        }
    }
    std::size_t emitted = 0;
    for (const auto& unit : units) {
        emitted += unit.size();
        tovimar::nal_unit_types(unit);
    }
    if (units != expected || emitted + pieces.pending_size() != stream.size() ||
        pieces.pending_size() != whole.pending_size()) {
        std::abort();
    }
    return 0;
}
