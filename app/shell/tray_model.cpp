/*
 * Holds the tray menu's texts and the plain rules behind it: labels in two languages, cleaning and
 * shortening window titles, building entries from the capture lists, parsing clicked ids, and
 * picking a receiver for a tray start. tray_entries turns lists into entries whose TraySource
 * values replace_tray_sources_if_changed stores in a TraySources under its mutex. tray_source_at
 * later reads one back by the position that tray_action_for_id parsed from a "switch:N" id.
 * kItemTexts is the one table that both tray_item_text and tray_item_labels read.
 */
#include "app/shell/tray_model.hpp"

#include <charconv>

#include "core/link/receiver_address.hpp"

namespace tovimar::app {
namespace {

struct ItemText {
    std::string_view id;
    std::string_view english;
    std::string_view chinese;
};

constexpr ItemText kItemTexts[] = {
    {kTrayOpen, "Open Tovimar Desktop", "打开 Tovimar Desktop"},
    {kTraySettings, "Settings", "设置"},
    {kTraySwitch, "Switch what is cast", "切换投屏内容"},
    {kTrayStop, "Stop casting", "停止投屏"},
    {kTrayAbout, "About", "关于"},
    {kTrayQuit, "Quit", "退出"},
};

// Decodes one UTF-8 sequence at `text[i]`; its length, or 0 when the bytes there are not UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t i, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    // The lead byte's top bits give the length, for example 0xC3 starts with 110 so gives 2; a
    // continuation byte or any other pattern gives 0.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // A sequence that would run past the end of text is treated as not UTF-8.
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    // Keeps the lead byte's payload bits, then each continuation adds 6 bits: C3 A9 gives 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(k) & 0x3F);
    }
    return length;
}

}  // namespace

std::string_view tray_item_text(std::string_view id, TrayLanguage language) {
    for (const ItemText& item : kItemTexts) {
        if (item.id == id) {
            return language == TrayLanguage::Chinese ? item.chinese : item.english;
        }
    }
    // An unknown id gives an empty view.
    return {};
}

std::string_view tray_switch_text(bool casting, TrayLanguage language) {
    if (casting) {
        return tray_item_text(kTraySwitch, language);
    }
    // Without a cast the same item offers to start one.
    return language == TrayLanguage::Chinese ? "开始投屏" : "Start casting";
}

std::vector<TrayItemLabel> tray_item_labels(TrayLanguage language) {
    std::vector<TrayItemLabel> labels;
    for (const ItemText& item : kItemTexts) {
        labels.push_back(
            {item.id, language == TrayLanguage::Chinese ? item.chinese : item.english});
    }
    return labels;
}

std::string replace_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_length(text, i, code);
        if (length == 0) {
            // Bytes that are not UTF-8 are copied through one at a time, so the output keeps them.
            out.push_back(text[i++]);
            continue;
        }
        // C0 controls, DEL and the C1 range each become one space whatever their encoded length,
        // so "a\tb" becomes "a b".
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            out.push_back(' ');
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string tray_label(std::string_view title) {
    const std::string clean = replace_control_chars(title);
    std::size_t characters = 0;
    std::size_t i = 0;
    // An undecodable byte counts as one character and steps one byte, so the loop always advances.
    while (i < clean.size() && characters < kTrayLabelChars) {
        char32_t code = 0;
        const std::size_t length = utf8_length(clean, i, code);
        i += length == 0 ? 1 : length;
        ++characters;
    }
    // The whole text fit within kTrayLabelChars characters, so it is returned without an ellipsis.
    if (i >= clean.size()) {
        return clean;
    }
    // i sits on a character boundary, so no multi-byte character is cut.
    return clean.substr(0, i) + "…";
}

std::vector<TrayEntry> tray_entries(const std::optional<TraySourceLists>& lists,
                                    TrayLanguage language) {
    std::vector<TrayEntry> entries;
    if (!lists) {
        return entries;
    }
    // With the system picker only the "ask" entry is offered and the monitor and window lists are
    // left out.
    if (lists->system_picker) {
        entries.push_back(
            {std::string(language == TrayLanguage::Chinese ? kTraySystemPickerChinese
                                                           : kTraySystemPickerEnglish),
             {"ask", ""}});
        return entries;
    }
    const std::string_view screen = language == TrayLanguage::Chinese ? "屏幕 " : "Screen ";
    for (std::size_t i = 0; i < lists->monitors.size(); ++i) {
        // A monitor's value is its position in the list, not its text.
        entries.push_back(
            {std::string(screen) + lists->monitors[i], {"monitor", std::to_string(i)}});
    }
    // Windows past kTrayMaxWindows are left out; a window keeps its full title as value while only
    // its label is shortened.
    for (std::size_t i = 0; i < lists->windows.size() && i < kTrayMaxWindows; ++i) {
        entries.push_back({tray_label(lists->windows[i]), {"window", lists->windows[i]}});
    }
    return entries;
}

TrayMenuState tray_menu_state(bool lists_present, std::size_t entries, bool casting,
                              TrayLanguage language) {
    // The switch item is enabled only with lists and at least one entry; stop is enabled exactly
    // while casting.
    return {tray_switch_text(casting, language), lists_present && entries > 0, casting};
}

TrayAction tray_action_for_id(std::string_view id) {
    if (id == kTrayOpen) {
        return {TrayAction::Open};
    }
    if (id == kTraySettings) {
        return {TrayAction::Settings};
    }
    if (id == kTrayAbout) {
        return {TrayAction::About};
    }
    if (id == kTrayStop) {
        return {TrayAction::Stop};
    }
    if (id == kTrayQuit) {
        return {TrayAction::Quit};
    }
    // Any other id outside kTraySourcePrefix gets a default TrayAction.
    if (!id.starts_with(kTraySourcePrefix)) {
        return {};
    }
    std::string_view rest = id.substr(kTraySourcePrefix.size());
    // from_chars accepts no sign, so one leading '+' is skipped: "switch:+2" gives position 2.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // Guarantees the cast below cannot cut a parsed number.
    static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));
    // An empty number, an overflow and trailing text such as "switch:3a" are all rejected.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
        return {};
    }
    return {TrayAction::Source, static_cast<std::size_t>(number)};
}

bool replace_tray_sources_if_changed(TraySources& sources, const std::vector<TrayEntry>& entries) {
    std::lock_guard lock(sources.mutex);
    // Equal only with the same count and each source equal in order.
    bool same = sources.sources.size() == entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) {
        same = sources.sources[i] == entries[i].source;
    }
    if (same) {
        return false;
    }
    sources.sources.clear();
    for (const TrayEntry& entry : entries) {
        sources.sources.push_back(entry.source);
    }
    return true;
}

// Returns a copy, so the caller keeps it after the lock is released and the list is replaced.
std::optional<TraySource> tray_source_at(TraySources& sources, std::size_t position) {
    std::lock_guard lock(sources.mutex);
    if (position >= sources.sources.size()) {
        return std::nullopt;
    }
    return sources.sources[position];
}

std::variant<TrayTarget, TrayCannotStart> choose_tray_target(
    const Result<std::vector<DiscoveredReceiver>, LinkError>& browsed,
    std::string_view last_receiver) {
    // A failed browse counts as no receiver.
    if (!browsed) {
        return TrayCannotStart{"no_receiver"};
    }
    // Only the first receiver whose id equals last_receiver decides the outcome.
    for (const DiscoveredReceiver& receiver : browsed.value()) {
        if (receiver.id != last_receiver) {
            continue;
        }
        if (receiver.password_required) {
            return TrayCannotStart{"needs_password"};
        }
        if (receiver.addresses.empty()) {
            return TrayCannotStart{"no_receiver"};
        }
        // preferred_receiver_address is dereferenced only after addresses was checked to be
        // non-empty.
        return TrayTarget{receiver.id, *preferred_receiver_address(receiver.addresses),
                          receiver.port};
    }
    return TrayCannotStart{"no_receiver"};
}

}  // namespace tovimar::app
