// The debug form of a text that the log and the event texts use: in double quotation marks, with
// backslash escapes for quotes, backslashes and control characters (\n, \r, \t, and \u{..} for
// the other C0 controls, NUL among them, DEL and the C1 controls U+0080 to U+009F). Other bytes
// pass unchanged.
#pragma once

#include <cstdio>
#include <string>

namespace tovimar {

inline std::string quoted_text(const std::string& text) {
    const auto escaped = [](unsigned code) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
        return std::string(buffer);
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += escaped(c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    out += escaped(static_cast<unsigned char>(text[++i]));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace tovimar
