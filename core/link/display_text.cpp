/*
 * Turns another program's UTF-8 bytes into code points, filters them for display, and turns the
 * result back into UTF-8. decode_utf8 consumes one well-formed sequence or one bad byte per step.
 * The is_* predicates classify single code points. clean_display_text uses them to trim, drop,
 * bound and blank out a code-point string, and encode_utf8 writes it back. clean_receiver_name
 * chains all three with invalid bytes dropped, kReceiverNameMaxChars as the bound and trimming at
 * the kept ends, so the bound counts characters, not bytes.
 */
#include "core/link/display_text.hpp"

#include <algorithm>
#include <iterator>

namespace tovimar {
namespace {

// Stands in for bytes that are not UTF-8, when they are replaced.
constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace

std::u32string decode_utf8(std::string_view bytes, InvalidUtf8 invalid) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give the sequence length and their payload
        // bits; a stray continuation byte (10xxxxxx) or 0xF8-0xFF matches no branch and leaves
        // length 0, which fails below.
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        }
        // Checked before any continuation byte is read, so a sequence broken off at the end fails
        // without reading past the input: in "TV\xE7\x94" the lead at index 2 wants three bytes
        // and only two remain.
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            ok = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // smallest rejects overlong forms, since C0 AF builds 0x2F, which is below 0x80; encoded
        // surrogates are refused too, since ED A0 80 builds 0xD800.
        ok = ok && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.push_back(code);
            i += length;
        } else {
            if (invalid == InvalidUtf8::Replace) {
                out.push_back(kReplacementCharacter);
            }
            // Only the lead byte is skipped; its continuation bytes are then met as leads and fail
            // one by one, so with Replace, C0 AF yields two U+FFFD.
            ++i;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // The byte count follows from the value's size: U+7535 is at least 0x800 and below
        // 0x10000, so it becomes the three bytes E7 94 B5.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    // Tab, line feed and U+0085 are controls as well as white space, so inside the trimmed text
    // they are dropped, not kept as blanks.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_default_ignorable(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Unicode's Default_Ignorable_Code_Point property.
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    return std::any_of(std::begin(kRanges), std::end(kRanges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

std::u32string clean_display_text(std::u32string_view text, std::size_t max_chars,
                                  TrimBlanks trim) {
    auto begin = text.begin();
    auto end = text.end();
    while (begin != end && is_white_space(*begin)) {
        ++begin;
    }
    while (end != begin && is_white_space(*(end - 1))) {
        --end;
    }
    const bool trim_kept = trim == TrimBlanks::AtTheKeptEnds;
    std::u32string kept;
    // Stops as soon as max_chars characters are kept; dropped and skipped characters do not count,
    // and a max_chars of 0 gives an empty result.
    for (auto it = begin; it != end && kept.size() < max_chars; ++it) {
        if (is_control(*it) || is_bidi_control(*it)) {
            continue;
        }
        if (trim_kept && kept.empty() && is_white_space(*it)) {
            continue;  // a blank that a dropped character left at the front
        }
        kept.push_back(*it);
    }
    if (trim_kept) {
        // Runs after the cut, so a blank that became the last kept character goes: 63 letters, a
        // blank and more letters keep 64 characters, then end as 63.
        while (!kept.empty() && is_white_space(kept.back())) {
            kept.pop_back();
        }
    }
    // Nothing visible says nothing, wherever its blanks stood.
    if (std::all_of(kept.begin(), kept.end(),
                    [](char32_t c) { return is_white_space(c) || is_default_ignorable(c); })) {
        kept.clear();
    }
    return kept;
}

// Invalid bytes are dropped rather than replaced, so no U+FFFD ever reaches a shown or stored
// name.
std::string clean_receiver_name(std::string_view raw) {
    return encode_utf8(clean_display_text(decode_utf8(raw, InvalidUtf8::Drop),
                                          kReceiverNameMaxChars, TrimBlanks::AtTheKeptEnds));
}

}  // namespace tovimar
