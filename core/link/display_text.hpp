// Text that a receiver sends about itself, made fit to show and to keep.
//
// A receiver names itself twice: in its DNS-SD TXT record and in its hello. Both are other
// programs' bytes, so before a name is shown on the page, in the tray or in the paired-receiver
// list, or written to receivers.json, it goes through clean_receiver_name: it keeps valid UTF-8
// only, holds no control characters and no bidirectional embedding, override or isolate characters
// (which would make "TV-Kitchen" read as something else), has no blanks at its ends (also none
// left beside a dropped character or at the cut), and is at most 64 characters long, cut between
// characters. A name of nothing but blanks and characters that show nothing (zero-width spaces,
// the Hangul fillers, tag characters and the other default-ignorable code points) is no name.
//
// The model and version texts of a TXT record are shown on one line with the receiver's address,
// so they lose the control and the bidirectional formatting characters too, and count as absent
// when nothing visible is left; they have their own, shorter bound, and are trimmed only at the
// ends of the value as it came (a blank that stood next to a dropped character stays).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovimar {

// Longest receiver name kept, in characters (code points): as much as a TXT value holds for a
// readable name, and short enough for one line of the page.
inline constexpr std::size_t kReceiverNameMaxChars = 64;

// What decoding does with bytes that do not start a well-formed UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included).
enum class InvalidUtf8 {
    Replace,  // each such byte becomes U+FFFD
    Drop,     // each such byte is left out
};

std::u32string decode_utf8(std::string_view bytes, InvalidUtf8 invalid);
std::string encode_utf8(std::u32string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// The C0 and C1 control characters and DEL (U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t c);
// The explicit bidirectional formatting characters: embeddings and overrides (U+202A-U+202E) and
// isolates (U+2066-U+2069). The implicit marks (U+200E, U+200F, U+061C) change no order of letters
// and stay.
bool is_bidi_control(char32_t c);

// The default-ignorable code points: characters that show nothing by themselves (zero-width
// spaces and joiners, the Hangul fillers, variation selectors, tag characters, the bidirectional
// formatting characters and marks, ...).
bool is_default_ignorable(char32_t c);

// Where blanks are trimmed.
enum class TrimBlanks {
    AtTheValuesEnds,  // at both ends of the text as it came, before anything is dropped
    AtTheKeptEnds,    // also at both ends of what is kept (beside a dropped character, at the cut)
};

// White space trimmed at both ends, then control characters and bidirectional formatting
// characters dropped and the rest cut after `max_chars` kept characters; with
// TrimBlanks::AtTheKeptEnds, blanks at the ends of what is kept go too (leading ones do not count
// toward the bound). A result of nothing but blanks and default-ignorable characters is empty.
std::u32string clean_display_text(std::u32string_view text, std::size_t max_chars, TrimBlanks trim);

// A receiver's name as it may be shown and stored (see above); empty when nothing is left.
std::string clean_receiver_name(std::string_view raw);

}  // namespace tovimar
