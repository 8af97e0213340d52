// Turns an error text that the encoder layer wrote into a caller buffer into a std::string: up to
// the first zero byte, with invalid UTF-8 replaced by U+FFFD, so a library's text can never put
// broken bytes into a message the user sees.
#pragma once

#include <cstddef>
#include <string>

namespace tovimar {

std::string layer_error_text(const char* buffer, std::size_t capacity);

}  // namespace tovimar
