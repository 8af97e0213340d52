#include "core/link/discovery.hpp"

#include <algorithm>
#include <utility>

#include "core/link/avahi_browser.hpp"

namespace tovimar {
namespace {

// Stands in for bytes of a TXT value that are not UTF-8.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8; each byte that does not start a well-formed sequence (overlong forms, surrogates
// and values past U+10FFFF included) becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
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
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            ok = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        ok = ok && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.push_back(code);
            i += length;
        } else {
            out.push_back(kReplacementCharacter);
            ++i;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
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

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The C0 and C1 control characters and DEL.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::string_view pair_mode_name(PairMode mode) {
    switch (mode) {
        case PairMode::Ask:
            return "Ask";
        case PairMode::Pin:
            return "Pin";
        case PairMode::Open:
            break;
    }
    return "Open";
}

PairMode pair_mode_from_txt(const std::optional<std::string>& value) {
    if (value == "ask") {
        return PairMode::Ask;
    }
    if (value == "pin") {
        return PairMode::Pin;
    }
    return PairMode::Open;
}

std::optional<std::string> txt_value(const ServiceAnswer& service, std::string_view key) {
    for (const std::string& entry : service.txt) {
        const auto equals = entry.find('=');
        const std::string_view entry_key = std::string_view(entry).substr(0, equals);
        if (!ascii_iequal(entry_key, key)) {
            continue;
        }
        if (equals == std::string::npos) {
            return std::string();
        }
        return encode_utf8(decode_utf8(std::string_view(entry).substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> clean_txt_value(const ServiceAnswer& service, std::string_view key) {
    const auto raw = txt_value(service, key);
    if (!raw) {
        return std::nullopt;
    }
    const std::u32string text = decode_utf8(*raw);
    auto begin = text.begin();
    auto end = text.end();
    while (begin != end && is_white_space(*begin)) {
        ++begin;
    }
    while (end != begin && is_white_space(*(end - 1))) {
        --end;
    }
    std::u32string kept;
    for (auto it = begin; it != end && kept.size() < kCleanTxtMaxChars; ++it) {
        if (!is_control(*it)) {
            kept.push_back(*it);
        }
    }
    // A value of nothing but control characters and blanks says nothing, wherever its blanks stood.
    if (std::all_of(kept.begin(), kept.end(), is_white_space)) {
        return std::nullopt;
    }
    return encode_utf8(kept);
}

DiscoveredReceiver receiver_from_answer(const ServiceAnswer& service) {
    DiscoveredReceiver receiver;
    receiver.addresses = service.addresses;
    receiver.port = service.port;
    receiver.id = txt_value(service, "id").value_or(service.full_name);
    receiver.name = txt_value(service, "name").value_or(service.instance_label);
    receiver.pair = pair_mode_from_txt(txt_value(service, "pair"));
    receiver.password_required = txt_value(service, "pw") == "1";
    receiver.model = clean_txt_value(service, "model");
    receiver.app = clean_txt_value(service, "app");
    return receiver;
}

void keep_newest_per_id(std::vector<DiscoveredReceiver>& list, DiscoveredReceiver receiver) {
    std::erase_if(list, [&](const DiscoveredReceiver& known) { return known.id == receiver.id; });
    list.push_back(std::move(receiver));
}

LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const ServiceBrowserFactory& start_browser,
    const std::function<bool()>& stop_requested) {
    // How often a stop is looked at while no answer comes.
    constexpr auto kStopLook = std::chrono::milliseconds(100);
    auto browser = start_browser(std::string(kReceiverServiceType));
    if (!browser) {
        return unexpected(LinkError(LinkError::Network{browser.error()}));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<DiscoveredReceiver> receivers;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop_requested && stop_requested()) {
            break;
        }
        const auto slice_end =
            stop_requested ? std::min(deadline, std::chrono::steady_clock::now() + kStopLook)
                           : deadline;
        auto answer = (*browser)->next_answer(slice_end);
        if (!answer) {
            if (std::chrono::steady_clock::now() < slice_end) {
                break;  // the browser stopped for good
            }
            continue;  // only this slice passed
        }
        keep_newest_per_id(receivers, receiver_from_answer(*answer));
    }
    return receivers;
}

LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const ServiceBrowserFactory& start_browser) {
    return browse_receivers(timeout, start_browser, nullptr);
}

LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(std::chrono::milliseconds timeout) {
    return browse_receivers(timeout, start_avahi_browser, nullptr);
}

LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const std::function<bool()>& stop_requested) {
    return browse_receivers(timeout, start_avahi_browser, stop_requested);
}

}  // namespace tovimar
