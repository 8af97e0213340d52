/*
 * Accepts a version text when the part before the first hyphen is one or more digit groups joined
 * by single full stops, and anything after that hyphen is only ASCII letters, digits and full
 * stops, possibly none.
 */
#include "app/core/version_text.hpp"

namespace tovimar::app {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_version_text(std::string_view text) {
    const std::size_t hyphen = text.find('-');
    const std::string_view core = text.substr(0, hyphen);
    if (core.empty()) {
        return false;
    }
    std::size_t group = 0;  // digits in the current group
    for (char c : core) {
        if (c == '.') {
            if (group == 0) {
                return false;
            }
            group = 0;
        } else if (is_digit(c)) {
            ++group;
        } else {
            return false;
        }
    }
    if (group == 0) {
        return false;
    }
    if (hyphen == std::string_view::npos) {
        return true;
    }
    // For "1.10.0-beta.2" the core is "1.10.0" and the suffix "beta.2". A second hyphen falls in
    // the suffix and is refused, as in "1.0-a-b".
    for (char c : text.substr(hyphen + 1)) {
        if (!is_digit(c) && !is_letter(c) && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace tovimar::app
