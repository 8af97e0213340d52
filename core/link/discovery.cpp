/*
 * Turns DNS-SD answers into receiver records and collects them during a timed browse.
 * raw_txt_value finds a key's bytes in the TXT entries. txt_value and clean_txt_value decode those
 * bytes, and clean_txt_value also cleans them for display. receiver_from_answer combines these
 * results into one DiscoveredReceiver. browse_receivers asks a ServiceBrowser for answers until
 * the deadline, the browser's end or a stop, and merges each record through keep_newest_per_id.
 * The shorter overloads fill in start_avahi_browser as the factory and nullptr as the stop check.
 */
#include "core/link/discovery.hpp"

#include <algorithm>
#include <utility>

#include "core/link/avahi_browser.hpp"
#include "core/link/display_text.hpp"

namespace tovimar {
namespace {

// std::equal over two ranges returns false when the lengths differ, so "ID" matches "id" but "idx"
// does not. Only A-Z are folded, so non-ASCII key bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The TXT value's bytes as sent.
std::optional<std::string_view> raw_txt_value(const ServiceAnswer& service, std::string_view key) {
    // Returns on the first matching entry, so a later duplicate key is never seen.
    for (const std::string& entry : service.txt) {
        const auto equals = entry.find('=');
        // With no '=', substr(0, npos) takes the whole entry as the key, so a bare "pw" still has
        // the key "pw".
        const std::string_view entry_key = std::string_view(entry).substr(0, equals);
        if (!ascii_iequal(entry_key, key)) {
            continue;
        }
        // A bare key gives an empty value, which is not the same as nullopt for an absent key.
        if (equals == std::string::npos) {
            return std::string_view();
        }
        return std::string_view(entry).substr(equals + 1);
    }
    return std::nullopt;
}

}  // namespace

// The switch has no default, so Open and any value outside the three enumerators both reach the
// final "Open".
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

// A nullopt compares unequal to both literals, so an absent key is Open. The match is byte-exact,
// so "PIN" and "pin " are Open as well.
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
    const auto raw = raw_txt_value(service, key);
    if (!raw) {
        return std::nullopt;
    }
    // The decode and re-encode round trip yields valid UTF-8 even from arbitrary bytes.
    return encode_utf8(decode_utf8(*raw, InvalidUtf8::Replace));
}

std::optional<std::string> clean_txt_value(const ServiceAnswer& service, std::string_view key) {
    const auto raw = raw_txt_value(service, key);
    if (!raw) {
        return std::nullopt;
    }
    const std::u32string kept = clean_display_text(decode_utf8(*raw, InvalidUtf8::Replace),
                                                   kCleanTxtMaxChars, TrimBlanks::AtTheValuesEnds);
    // A value made only of blanks or control characters is reported as absent, the same as a
    // missing key.
    if (kept.empty()) {
        return std::nullopt;
    }
    return encode_utf8(kept);
}

DiscoveredReceiver receiver_from_answer(const ServiceAnswer& service) {
    DiscoveredReceiver receiver;
    receiver.addresses = service.addresses;
    receiver.port = service.port;
    // value_or falls back only when "id" is absent; a present but empty id is kept.
    receiver.id = txt_value(service, "id").value_or(service.full_name);
    // The instance label is the receiver's own text too; a name that cleans to nothing counts as
    // no name.
    const auto name = raw_txt_value(service, "name");
    receiver.name = name ? clean_receiver_name(*name) : std::string();
    if (receiver.name.empty()) {
        receiver.name = clean_receiver_name(service.instance_label);
    }
    receiver.pair = pair_mode_from_txt(txt_value(service, "pair"));
    // Only the exact text "1" counts. "01", "true", a bare "pw" and an absent key all give false.
    receiver.password_required = txt_value(service, "pw") == "1";
    receiver.model = clean_txt_value(service, "model");
    receiver.app = clean_txt_value(service, "app");
    return receiver;
}

void keep_newest_per_id(std::vector<DiscoveredReceiver>& list, DiscoveredReceiver receiver) {
    // Erasing and then appending moves a repeated id to the end. For example, tv-1, tv-2, tv-1
    // gives [tv-2, tv-1].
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
        // The factory's error text is passed on unchanged inside LinkError::Network.
        return unexpected(LinkError(LinkError::Network{browser.error()}));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<DiscoveredReceiver> receivers;
    while (std::chrono::steady_clock::now() < deadline) {
        // A null stop function is skipped. A stop found here ends the browse and keeps what was
        // collected.
        if (stop_requested && stop_requested()) {
            break;
        }
        // With a stop check, each wait lasts at most 100 ms, so a 3000 ms browse looks for a stop
        // about 30 times. Without one, a single wait runs to the deadline.
        const auto slice_end =
            stop_requested ? std::min(deadline, std::chrono::steady_clock::now() + kStopLook)
                           : deadline;
        auto answer = (*browser)->next_answer(slice_end);
        if (!answer) {
            // An empty result before the slice ends means the browser has finished. An empty
            // result at or after the slice end is only a timeout.
            if (std::chrono::steady_clock::now() < slice_end) {
                break;  // the browser stopped for good
            }
            continue;  // only this slice passed
        }
        keep_newest_per_id(receivers, receiver_from_answer(*answer));
    }
    // An empty list is a success, not an error.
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
