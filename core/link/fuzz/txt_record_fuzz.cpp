// Fuzz target: reading a receiver's TXT record into a receiver record.
//
// The input is a TXT record's rdata as it comes off the network: strings, each a length byte and
// that many bytes. Whatever the bytes, the record built from it has valid UTF-8 in every text; the
// display texts ("model", "app") are none or at most 40 characters without control or
// bidirectional formatting characters and not only blanks and characters that show nothing; and
// the name is empty or the same within 64 characters, without blanks at its ends.
//
// Seeds in corpus/txt_record: a full receiver record, duplicate and upper-case keys, bare keys,
// broken and overlong UTF-8, a string whose length runs past the end, control characters, long
// values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/link/discovery.hpp"
#include "core/link/display_text.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Decodes UTF-8; aborts on anything that is not well formed.
std::u32string checked_utf8(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07;
        }
        require(length != 0 && i + length <= text.size());
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            require((next & 0xC0) == 0x80);
            code = (code << 6) | (next & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        require(code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF));
        out.push_back(code);
        i += length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A cleaned text that says something: at most `max_chars`, no control or bidirectional
// formatting characters, not only blanks and characters that show nothing; a name also has no
// blank at either end.
void check_cleaned(const std::string& text, std::size_t max_chars, bool name) {
    const std::u32string characters = checked_utf8(text);
    require(!characters.empty() && characters.size() <= max_chars);
    bool shows_nothing = true;
    for (char32_t c : characters) {
        require(c > 0x1F && (c < 0x7F || c > 0x9F));
        require(!((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)));
        shows_nothing = shows_nothing && (is_white_space(c) || tovimar::is_default_ignorable(c));
    }
    require(!shows_nothing);
    require(!name || (!is_white_space(characters.front()) && !is_white_space(characters.back())));
}

void check_display_text(const std::optional<std::string>& text) {
    if (text) {
        check_cleaned(*text, tovimar::kCleanTxtMaxChars, false);
    }
}

void check_name(const std::string& name) {
    if (!name.empty()) {
        check_cleaned(name, tovimar::kReceiverNameMaxChars, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovimar::ServiceAnswer answer;
    answer.instance_label = "Fuzz";
    answer.full_name = "Fuzz._tovimar._tcp.local.";
    answer.port = 1;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        const std::size_t taken = std::min(length, size - at);
        answer.txt.emplace_back(reinterpret_cast<const char*>(data + at), taken);
        at += taken;
    }
    const tovimar::DiscoveredReceiver receiver = tovimar::receiver_from_answer(answer);
    checked_utf8(receiver.id);
    check_name(receiver.name);
    check_display_text(receiver.model);
    check_display_text(receiver.app);
    return 0;
}
