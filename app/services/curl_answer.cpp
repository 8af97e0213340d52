/*
 * Turns the standard output of a curl run with --write-out "\n%{http_code}" into an HttpReply. The
 * body is decoded to UTF-8 with replacement. Text after the last line feed, trimmed of white
 * space, must be a status number; otherwise the result is nothing.
 */
#include "app/services/curl_post.hpp"
#include "app/services/text.hpp"

namespace tovimar::app::services {
namespace {

// The status line: optional "+", one or more digits, at most 65535.
std::optional<std::uint16_t> parse_status(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // The bound is checked after each digit, so value never exceeds 655359 before it is rejected.
    // "+404" gives 404, "0200" gives 200, "65536" and "" give nothing.
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HttpReply> read_curl_answer(std::string_view output) {
    const std::string text = utf8_lossy(output);
    // rfind keeps line feeds inside the body. "a\n\n200" splits at its last line feed into body
    // "a\n" and status 200. With no line feed, the whole text must be the status and the body is
    // empty.
    const auto split = text.rfind('\n');
    const std::string status_text =
        trim_white(split == std::string::npos ? text : text.substr(split + 1));
    const auto status = parse_status(status_text);
    if (!status) {
        return std::nullopt;
    }
    return HttpReply{*status, split == std::string::npos ? "" : text.substr(0, split)};
}

}  // namespace tovimar::app::services
