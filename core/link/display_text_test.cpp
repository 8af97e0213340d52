// A receiver's name as it may be shown and stored: what is dropped, what stays, and where it is
// cut.
#include "core/link/display_text.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

// Builds names whose byte length differs from their character count; a times of zero or less gives
// an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Byte spellings of single characters, so the cases feed decode_utf8 exactly what a receiver would
// send.
const std::string kRightToLeftOverride = "\xE2\x80\xAE";  // U+202E
const std::string kTelevision = "\xF0\x9F\x93\xBA";       // U+1F4FA, four bytes
const std::string kElectric = "\xE7\x94\xB5";             // U+7535, three bytes

// what labels a failing case through the stream on EXPECT_EQ; raw goes into clean_receiver_name as
// bytes, and expected is the exact UTF-8 that must come out.
struct NameCase {
    const char* what;
    std::string raw;
    std::string expected;
};

class CleanReceiverNameTest : public testing::TestWithParam<NameCase> {};

// Compares bytes, so an extra blank or a wrongly kept invisible character fails the case.
TEST_P(CleanReceiverNameTest, Cleans) {
    const NameCase& c = GetParam();
    EXPECT_EQ(clean_receiver_name(c.raw), c.expected) << c.what;
}

// Worked cases: in "control characters", \x07 and \x1b go but "[2J" stays, \xC2\x85 decodes to the
// C1 control U+0085, and \x7f is DEL; in "four bytes each", 65 characters of 260 bytes become 64
// of 256; the right-to-left mark in "implicit direction marks stay" is default-ignorable, yet it
// is kept because visible letters stand beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanReceiverNameTest,
    testing::Values(
        NameCase{"plain", "Living room TV", "Living room TV"},
        NameCase{"right-to-left override that makes a name read backwards",
                 "TV-" + kRightToLeftOverride + "nehctik", "TV-nehctik"},
        NameCase{"every embedding, override and isolate character",
                 "a\xE2\x80\xAA"
                 "b\xE2\x80\xAB"
                 "c\xE2\x80\xAC"
                 "d\xE2\x80\xAD"
                 "e\xE2\x81\xA6"
                 "f\xE2\x81\xA7"
                 "g\xE2\x81\xA8"
                 "h\xE2\x81\xA9",
                 "abcdefgh"},
        NameCase{"implicit direction marks stay", "\xD7\x98\xD7\x9C\xE2\x80\x8F 2",
                 "\xD7\x98\xD7\x9C\xE2\x80\x8F 2"},
        NameCase{"control characters, C1 and DEL dropped", "Den\x07\x1b[2J\xC2\x85\x7f!",
                 "Den[2J!"},
        NameCase{"blanks trimmed, inner blanks kept", " \t Salon  TV\n", "Salon  TV"},
        NameCase{"nothing but blanks, controls and overrides", " \x01" + kRightToLeftOverride + " ",
                 ""},
        NameCase{"empty", "", ""},
        NameCase{"only zero-width space, BOM and word joiner",
                 "\xE2\x80\x8B\xEF\xBB\xBF\xE2\x81\xA0", ""},
        NameCase{"only Hangul fillers (U+115F, U+1160, U+3164, U+FFA0)",
                 "\xE1\x85\x9F\xE1\x85\xA0\xE3\x85\xA4\xEF\xBE\xA0", ""},
        NameCase{"only tag characters (U+E0001, U+E0020, U+E007F)",
                 "\xF3\xA0\x80\x81\xF3\xA0\x80\xA0\xF3\xA0\x81\xBF", ""},
        NameCase{"invisible characters between blanks", " \xE2\x80\x8B \xE2\x80\x8F\t\xCD\x8F ",
                 ""},
        NameCase{"invisible characters beside visible ones stay",
                 "TV\xE2\x80\x8B"
                 "1",
                 "TV\xE2\x80\x8B"
                 "1"},
        NameCase{"blank left in front of a dropped character", kRightToLeftOverride + "  Kitchen",
                 "Kitchen"},
        NameCase{"blank left behind a dropped character", "Kitchen \x07", "Kitchen"},
        NameCase{"blanks in front do not count toward 64",
                 kRightToLeftOverride + "   " + std::string(70, 'n'), std::string(64, 'n')},
        NameCase{"blank at the cut", std::string(63, 'n') + " nnnn", std::string(63, 'n')},
        NameCase{"70 letters cut to 64", std::string(70, 'n'), std::string(64, 'n')},
        NameCase{"cut counts characters, not bytes (three bytes each)", repeat(kElectric, 70),
                 repeat(kElectric, 64)},
        NameCase{"cut counts characters, not bytes (four bytes each)", repeat(kTelevision, 65),
                 repeat(kTelevision, 64)},
        NameCase{"dropped characters do not count toward 64",
                 repeat(kRightToLeftOverride, 10) + std::string(70, 'n'), std::string(64, 'n')},
        NameCase{"a 60,000-character name", std::string(60'000, 'N'), std::string(64, 'N')},
        NameCase{"bytes that are not UTF-8 are cut out",
                 "A\xFF"
                 "B",
                 "AB"},
        NameCase{"a sequence broken off at the end", "TV\xE7\x94", "TV"},
        NameCase{"overlong form and encoded surrogate",
                 "a\xC0\xAF"
                 "b\xED\xA0\x80"
                 "c",
                 "abc"}));

TEST(CleanDisplayText, TrimsBlanksAtTheValuesEndsOrAlsoAtTheKeptEnds) {
    using enum TrimBlanks;
    const std::u32string text = U"  \u202Eab\u0007cd  ";
    EXPECT_EQ(clean_display_text(text, 10, AtTheValuesEnds), U"abcd");
    EXPECT_EQ(clean_display_text(text, 2, AtTheValuesEnds), U"ab");
    // No blank stands at the value's ends here, since it starts with U+0001 and ends with U+2066,
    // so only AtTheKeptEnds removes the blanks left beside the dropped characters.
    const std::u32string beside = U"\u0001 ab \u2066";
    EXPECT_EQ(clean_display_text(beside, 10, AtTheValuesEnds), U" ab ");
    EXPECT_EQ(clean_display_text(beside, 10, AtTheKeptEnds), U"ab");
    // The third kept character is the blank, so the cut leaves "ab " unless the kept ends are
    // trimmed.
    EXPECT_EQ(clean_display_text(U"ab cd", 3, AtTheValuesEnds), U"ab ");
    EXPECT_EQ(clean_display_text(U"ab cd", 3, AtTheKeptEnds), U"ab");
    for (const TrimBlanks trim : {AtTheValuesEnds, AtTheKeptEnds}) {
        // A zero-width space, a blank, a tag character and a soft hyphen show nothing, so both
        // modes return empty.
        EXPECT_EQ(clean_display_text(U"\u200B \U000E0041\u00AD", 10, trim), U"");
    }
}

}  // namespace
}  // namespace tovimar
