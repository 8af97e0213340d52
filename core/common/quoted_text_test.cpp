#include "core/common/quoted_text.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("a\0b", 3), "\"a\\u{0}b\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"x\xC2\x85y", "\"x\\u{85}y\""},                                       // a C1 control (NEL)
        {"\xC2\xA0\xC3\xA9\xE4\xB8\xAD", "\"\xC2\xA0\xC3\xA9\xE4\xB8\xAD\""},  // other text passes
        {"\xC2", "\"\xC2\""},  // a cut-off sequence passes as it is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted_text(c.text), c.quoted) << c.quoted;
    }
}

}  // namespace
}  // namespace tovimar
