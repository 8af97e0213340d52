#include "core/capture/source_lists.hpp"

#include <algorithm>

#include "core/capture/picture_capture.hpp"

namespace tovimar {
namespace {

// Titles of the desktop's own shell windows, never worth casting.
constexpr std::string_view kShellWindowTitles[] = {
    "Program Manager",
    "Windows \xE8\xBE\x93\xE5\x85\xA5\xE4\xBD\x93\xE9\xAA\x8C",  // "Windows 输入体验"
};

// Titles ending in this (in any case) are bare program names, not documents or views.
constexpr std::string_view kProgramSuffix = ".exe";

// Decodes the code point starting at text[pos]; returns its length in bytes, or 0 when the bytes
// there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    code_point = value;
    return length;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool ends_with_program_suffix(std::string_view title) {
    if (title.size() < kProgramSuffix.size()) {
        return false;
    }
    // Only ASCII letters lower-case to the letters of ".exe", so an ASCII comparison is exact.
    const std::string_view tail = title.substr(title.size() - kProgramSuffix.size());
    return std::equal(tail.begin(), tail.end(), kProgramSuffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

bool passes_window_tests(const WindowEntry& window) {
    return window.visible && !window.own_process && window.geometry_known && !window.child &&
           !window.tool && window.title_valid;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t code_point = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = decode_utf8(text, pos, code_point);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string trim_title(std::string_view title) {
    // Walk the code points once, remembering where the first and after the last non-space are.
    std::size_t begin = title.size();
    std::size_t end = 0;
    char32_t code_point = 0;
    for (std::size_t pos = 0; pos < title.size();) {
        std::size_t length = decode_utf8(title, pos, code_point);
        if (length == 0) {
            length = 1;  // not text: keep the byte, it is not white space
            code_point = 0xFFFD;
        }
        if (!is_unicode_space(code_point)) {
            begin = std::min(begin, pos);
            end = pos + length;
        }
        pos += length;
    }
    return begin < end ? std::string(title.substr(begin, end - begin)) : std::string();
}

bool title_passes_filter(std::string_view trimmed_title) {
    if (trimmed_title.empty() || ends_with_program_suffix(trimmed_title)) {
        return false;
    }
    return std::find(std::begin(kShellWindowTitles), std::end(kShellWindowTitles), trimmed_title) ==
           std::end(kShellWindowTitles);
}

std::vector<std::string> select_window_titles(const std::vector<WindowEntry>& windows) {
    std::vector<std::string> titles;
    for (const WindowEntry& window : windows) {
        if (!passes_window_tests(window)) {
            continue;
        }
        std::string trimmed = trim_title(window.title);
        if (title_passes_filter(trimmed)) {
            titles.push_back(std::move(trimmed));
        }
    }
    // std::string compares its bytes as unsigned, which is the order of UTF-8 code points.
    std::sort(titles.begin(), titles.end());
    titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
    return titles;
}

std::optional<WindowEntry> first_window_containing(const std::vector<WindowEntry>& windows,
                                                   std::string_view title_part) {
    for (const WindowEntry& window : windows) {
        const bool capturable =
            window.visible && window.geometry_known && !window.child && !window.tool;
        if (capturable && window.title_valid &&
            window.title.find(title_part) != std::string::npos) {
            return window;
        }
    }
    return std::nullopt;
}

Result<std::vector<std::string>, CaptureError> list_monitors() {
    return default_capture_platform().list_monitors();
}

Result<std::vector<std::string>, CaptureError> list_windows() {
    return default_capture_platform().list_windows();
}

bool system_picker() {
    return default_capture_platform().system_picker();
}

std::optional<std::uint32_t> find_window_process(std::string_view title_part) {
    return default_capture_platform().find_window_process(title_part);
}

}  // namespace tovimar
