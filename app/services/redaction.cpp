#include "app/services/redaction.hpp"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/services/text.hpp"

namespace tovimar::app::services {

namespace {

// One decoded character and where its bytes lie in the text.
struct Character {
    char32_t code;
    std::size_t offset;
    std::size_t size;
};

// Decodes valid UTF-8; bytes of an invalid sequence stand for themselves (they never match a
// letter of a valid needle except by exact byte).
std::vector<Character> decode(std::string_view text) {
    std::vector<Character> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t size = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + size > text.size()) {
            size = 1;
        }
        const std::string_view piece = text.substr(i, size);
        if (size > 1 && utf8_lossy(piece) != piece) {
            size = 1;
        }
        char32_t code = c;
        if (size == 2) {
            code = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
        } else if (size == 3) {
            code = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        } else if (size == 4) {
            code = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                   (text[i + 3] & 0x3F);
        } else if (c >= 0x80) {
            code = 0x110000 + c;  // a stray byte: outside Unicode, equal only to itself
        }
        out.push_back({code, i, size});
        i += size;
    }
    return out;
}

std::size_t utf8_size(char32_t code) {
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// Unicode lower case of one character, through the C.UTF-8 locale's tables.
char32_t lower_of(char32_t code) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (code >= 0x110000) {
        return code;
    }
    if (unicode == nullptr) {
        return code < 0x80 && code >= 'A' && code <= 'Z' ? code + 32 : code;
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), unicode));
}

bool is_ipv4_run_char(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

bool is_ipv6_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' ||
           c == '.' || c == '%';
}

bool parses_as_ipv6(std::string_view token) {
    if (token.find(':') == std::string_view::npos) {
        return false;
    }
    // A zone ("%eth0") may follow a link-local address.
    const auto zone = token.find('%');
    std::string address(token.substr(0, zone));
    if (zone != std::string_view::npos) {
        const std::string_view name = token.substr(zone + 1);
        if (name.empty() || name.find_first_of(":.%") != std::string_view::npos) {
            return false;
        }
    }
    // At least two groups: "a::" or "::" in a text is punctuation far more often than an
    // address (and "::1" is only the loopback).
    int groups = 0;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (address[i] != ':' && (i == 0 || address[i - 1] == ':')) {
            ++groups;
        }
    }
    if (groups < 2) {
        return false;
    }
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// A token of letters, digits, colons, full stops and "%": "<ip>" when it is an IPv6 address
// (trailing full stops and one trailing colon, as punctuation, stay after the mask).
std::string mask_ipv6(std::string_view token) {
    std::string_view core = token;
    while (!core.empty() && core.back() == '.') {
        core.remove_suffix(1);
    }
    if (parses_as_ipv6(core)) {
        return "<ip>" + std::string(token.substr(core.size()));
    }
    if (core.size() >= 2 && core.back() == ':' && core[core.size() - 2] != ':') {
        core.remove_suffix(1);
        if (parses_as_ipv6(core)) {
            return "<ip>" + std::string(token.substr(core.size()));
        }
    }
    return std::string(token);
}

template <class IsRunChar, class Mask>
std::string mask_runs(std::string_view text, IsRunChar is_run_char, Mask mask) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_run_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_run_char(text[end])) {
            ++end;
        }
        out += mask(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// receiver: "Name" → receiver: "<name>". A quotation mark after an odd number of backslashes
// belongs to the name (the log escapes quotes inside names), so it never ends the name early.
std::string hide_receiver_names(std::string_view text) {
    static constexpr std::string_view kMarker = "receiver: \"";
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto found = text.find(kMarker, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        const std::size_t name_start = found + kMarker.size();
        out.append(text.substr(at, name_start - at));
        std::size_t close = name_start;
        while (true) {
            close = text.find('"', close);
            if (close == std::string_view::npos) {
                break;
            }
            std::size_t backslashes = 0;
            while (close - backslashes > name_start && text[close - backslashes - 1] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                break;
            }
            ++close;
        }
        if (close == std::string_view::npos) {
            out.append(text.substr(name_start));
            return out;
        }
        out += "<name>";
        at = close;
    }
}

std::string other_separators(std::string_view home) {
    std::string flipped(home);
    const bool has_backslash = flipped.find('\\') != std::string::npos;
    for (char& c : flipped) {
        if (has_backslash && c == '\\') {
            c = '/';
        } else if (!has_backslash && c == '/') {
            c = '\\';
        }
    }
    return flipped;
}

// The home text without the separators at its end ("/home/ann/" is the folder "/home/ann": its
// trailing slash must not be taken out of "/home/ann/.local" along with it).
std::string_view without_trailing_separators(std::string_view home) {
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) {
        home.remove_suffix(1);
    }
    return home;
}

// The spellings of the home folder to take out, longest first (so that a longer one is not cut
// by a shorter one inside it): as written, and as the file system resolves it when that differs
// (a home reached through a symbolic link shows up in texts under both names).
std::vector<std::string> home_spellings(std::string_view home) {
    std::vector<std::string> spellings;
    const std::string_view written = without_trailing_separators(home);
    if (written.size() > 3) {
        spellings.emplace_back(written);
    }
    std::error_code error;
    const auto resolved = std::filesystem::canonical(std::string(home), error);
    if (!error) {
        const std::string text(without_trailing_separators(resolved.string()));
        if (text.size() > 3 && text != written && utf8_lossy(text) == text) {
            spellings.push_back(text);
        }
    }
    std::stable_sort(
        spellings.begin(), spellings.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return spellings;
}

std::optional<std::string> valid_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text = value;
    if (utf8_lossy(text) != text) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

std::string home_dir() {
    if (auto profile = valid_variable("USERPROFILE")) {
        return *profile;
    }
    if (auto home = valid_variable("HOME")) {
        return *home;
    }
    return {};
}

std::string replace_ci(std::string_view text, std::string_view needle) {
    const std::vector<Character> chars = decode(text);
    const std::vector<Character> wanted = decode(needle);
    if (wanted.empty()) {
        return std::string(text);
    }
    bool exact = false;
    for (const auto& c : chars) {
        if (c.code < 0x110000 && utf8_size(lower_of(c.code)) != c.size) {
            exact = true;
            break;
        }
    }
    auto same = [exact](char32_t a, char32_t b) {
        return exact ? a == b : lower_of(a) == lower_of(b);
    };
    std::string out;
    std::size_t i = 0;
    while (i < chars.size()) {
        bool match = i + wanted.size() <= chars.size();
        for (std::size_t k = 0; match && k < wanted.size(); ++k) {
            match = same(chars[i + k].code, wanted[k].code);
        }
        if (match) {
            out += '~';
            i += wanted.size();
        } else {
            out.append(text.substr(chars[i].offset, chars[i].size));
            ++i;
        }
    }
    return out;
}

std::string mask_ipv4(std::string_view run) {
    std::string_view core = run;
    while (!core.empty() && core.back() == '.') {
        core.remove_suffix(1);
    }
    const std::string_view dots = run.substr(core.size());
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto end = core.find('.', start);
        const std::string_view part = core.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part.size() > 3) {
            return std::string(run);
        }
        int value = 0;
        for (char c : part) {
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return std::string(run);
        }
        ++parts;
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts != 4) {
        return std::string(run);
    }
    return "<ip>" + std::string(dots);
}

std::string redact_private(std::string_view text, std::string_view home) {
    std::string out(text);
    for (const std::string& spelling : home_spellings(home)) {
        out = replace_ci(out, spelling);
        out = replace_ci(out, other_separators(spelling));
    }
    out = mask_runs(out, is_ipv6_token_char, mask_ipv6);
    out = mask_runs(out, is_ipv4_run_char, mask_ipv4);
    return hide_receiver_names(out);
}

std::string log_tail(const std::vector<std::string>& lines, std::size_t budget) {
    std::size_t sum = 0;
    std::size_t first = lines.size();
    while (first > 0) {
        sum += lines[first - 1].size() + 1;
        if (sum > budget) {
            break;
        }
        --first;
    }
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> read_log_lines(const std::filesystem::path& log_folder) {
    std::vector<std::string> lines;
    for (const char* name : {"tovimar-desktop.old.log", "tovimar-desktop.log"}) {
        std::ifstream in(log_folder / name, std::ios::binary);
        if (!in) {
            continue;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (in.bad()) {
            continue;
        }
        for (auto& line : split_lines(utf8_lossy(bytes))) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace tovimar::app::services
