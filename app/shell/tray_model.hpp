// What the tray menu shows and what its clicks mean, without a display.
//
// The tray icon's menu holds six items (open, settings, the "switch" submenu, stop, about, quit).
// The submenu lists the screens, then at most 20 windows, that a click casts: it switches a running
// cast, or starts one to the last used receiver when none runs. This file is the menu's logic:
// texts in both languages, the submenu's entries and state, the items' ids and what a click on each
// means, and the choice of the receiver a tray-started cast goes to. The GTK side only draws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/managed_state.hpp"
#include "app/core/shell_port.hpp"
#include "core/common/result.hpp"
#include "core/link/discovery.hpp"
#include "core/link/link_error.hpp"

namespace tovimar::app {

// The six items' ids, in menu order.
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTraySettings = "settings";
inline constexpr std::string_view kTraySwitch = "switch";
inline constexpr std::string_view kTrayStop = "stop";
inline constexpr std::string_view kTrayAbout = "about";
inline constexpr std::string_view kTrayQuit = "quit";
// The submenu's entries are "switch:0", "switch:1", ...
inline constexpr std::string_view kTraySourcePrefix = "switch:";
// Windows listed after the screens, at most.
inline constexpr std::size_t kTrayMaxWindows = 20;
// Characters of a window title shown before "…".
inline constexpr std::size_t kTrayLabelChars = 48;

// The text of an item (one of the six ids) in a language; the switch submenu's text while a cast
// runs. Empty for an unknown id.
std::string_view tray_item_text(std::string_view id, TrayLanguage language);
// The switch submenu's text: "Switch what is cast" while casting, else "Start casting".
std::string_view tray_switch_text(bool casting, TrayLanguage language);

// One of the six items and its text.
struct TrayItemLabel {
    std::string_view id;
    std::string_view text;
    bool operator==(const TrayItemLabel&) const = default;
};
// The six items' texts in `language`, in menu order: as the menu is built, and as a change of the
// language relabels it. The switch submenu then reads "Switch what is cast" whether or not a cast
// runs; the next refresh gives it the text that follows the cast.
std::vector<TrayItemLabel> tray_item_labels(TrayLanguage language);

// Every character below U+0020 and from U+007F to U+009F becomes a space. Invalid UTF-8 bytes are
// kept as they are.
std::string replace_control_chars(std::string_view text);
// A window title fit for the menu: control characters as spaces, at most 48 characters, and "…"
// when it was longer.
std::string tray_label(std::string_view title);

// An entry of the submenu: its label and the source behind it ("monitor" and the index in decimal,
// or "window" and the title).
struct TrayEntry {
    std::string label;
    TraySource source;
};

// The monitors' labels and the windows' titles, as the source lists give them.
struct TraySourceLists {
    std::vector<std::string> monitors;
    std::vector<std::string> windows;
    // The system asks the person what to share (Wayland's portal); both lists are then empty.
    bool system_picker = false;
};

// The submenu's entries: one per screen ("Screen 0: ..."), then the first 20 windows. No lists, no
// entries. Where the system picks the source, the one entry "ask": it starts a cast of what the
// system shares (the remembered choice, or the system's dialog), or lets the person choose again
// while a cast runs.
inline constexpr std::string_view kTraySystemPickerEnglish = "Screen or window (the system asks)";
inline constexpr std::string_view kTraySystemPickerChinese = "屏幕或窗口（由系统询问）";
std::vector<TrayEntry> tray_entries(const std::optional<TraySourceLists>& lists,
                                    TrayLanguage language);

// What the submenu and the stop item look like after a refresh.
struct TrayMenuState {
    std::string_view switch_text;
    bool switch_enabled = false;
    bool stop_enabled = false;
};
TrayMenuState tray_menu_state(bool lists_present, std::size_t entries, bool casting,
                              TrayLanguage language);

// What a click on the item with `id` asks for.
struct TrayAction {
    enum Kind { Ignore, Open, Settings, About, Stop, Quit, Source } kind = Ignore;
    std::size_t entry = 0;  // for Source: the entry's position
    bool operator==(const TrayAction&) const = default;
};
// "switch:" followed by an unsigned decimal (a leading "+" allowed) that fits 64 bits selects that
// entry; an empty rest, any other character or a larger number is ignored, as is any other id.
TrayAction tray_action_for_id(std::string_view id);

// The entries behind the submenu's items, by position, are kept in `TraySources`: the refresh
// replaces them on the main thread, the click handler reads one; each access is one short lock.
//
// Replaces the list when the kinds and values differ from the held ones (labels are not compared);
// true when it changed, in which case the caller rebuilds the submenu.
bool replace_tray_sources_if_changed(TraySources& sources, const std::vector<TrayEntry>& entries);
// The source behind the entry at `position`, if there is one.
std::optional<TraySource> tray_source_at(TraySources& sources, std::size_t position);

// Where a tray-started cast goes: the last used receiver, as the network shows it now.
struct TrayTarget {
    std::string id;
    std::string address;
    std::uint16_t port = 0;
};
// Why a tray-started cast cannot start by itself: "no_receiver" or "needs_password".
struct TrayCannotStart {
    std::string kind;
};
// The last receiver among those browsing found: none found, browsing failed, or the receiver has no
// address: "no_receiver"; it wants a password: "needs_password" (the tray never sends one).
// Otherwise the address the page would list it under (preferred_receiver_address).
std::variant<TrayTarget, TrayCannotStart> choose_tray_target(
    const Result<std::vector<DiscoveredReceiver>, LinkError>& browsed,
    std::string_view last_receiver);

}  // namespace tovimar::app
