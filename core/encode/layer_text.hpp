// Turns an error text that the encoder layer wrote into a caller buffer into a std::string: up to
// the first zero byte, with invalid UTF-8 replaced by U+FFFD, so a library's text can never put
// broken bytes into a message the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace tovimar {

// Room for the layer's error text: a step name plus libavcodec's text of at most 127 characters.
inline constexpr std::size_t kLayerErrorBufferSize = 256;

std::string layer_error_text(const char* buffer, std::size_t capacity);

// Whether a size or rate fits the layer's signed 32-bit parameters.
inline bool fits_layer(std::uint32_t value) {
    return value <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace tovimar
