/*
 * Copies an error text from a fixed-size buffer into a std::string. The copy stops at the first
 * zero byte or at the buffer's capacity, and each byte that does not start a valid UTF-8 sequence
 * is replaced with U+FFFD.
 */
#include "core/encode/layer_text.hpp"

#include <cstdint>
#include <cstring>

namespace tovimar {
namespace {

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* text, std::size_t left) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (length > left) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (text[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16
    // surrogates.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string layer_error_text(const char* buffer, std::size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    // strnlen bounds the scan at `capacity`, so a buffer without a zero byte is still read only
    // within its size.
    const std::size_t size = strnlen(buffer, capacity);
    std::string text;
    for (std::size_t i = 0; i < size;) {
        const std::size_t length = utf8_sequence_length(bytes + i, size - i);
        // Each bad byte becomes one U+FFFD, and decoding resumes at the next byte, so a valid
        // sequence right after it is kept.
        if (length == 0) {
            text += kReplacementCharacter;
            i += 1;
        } else {
            text.append(buffer + i, length);
            i += length;
        }
    }
    return text;
}

}  // namespace tovimar
