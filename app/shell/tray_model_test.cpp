/*
 * Checks the tray menu's logic without a display: item and submenu texts in both languages, window
 * titles cut into labels, the submenu's entries and enabled state, what each click id asks for,
 * when the held sources count as changed, and which receiver a tray-started cast goes to. Each
 * test calls the free functions directly on inputs it builds, and the only state, a TraySources,
 * lives inside the one test that uses it.
 */
#include "app/shell/tray_model.hpp"

#include <gtest/gtest.h>

namespace tovimar::app {
namespace {

// An unknown id gives the empty text rather than a fallback, and the switch submenu's text is
// taken from tray_switch_text, which follows only the casting flag and the language.
TEST(TrayModel, ItemTextsInBothLanguages) {
    EXPECT_EQ(tray_item_text("open", TrayLanguage::English), "Open Tovimar Desktop");
    EXPECT_EQ(tray_item_text("open", TrayLanguage::Chinese), "打开 Tovimar Desktop");
    EXPECT_EQ(tray_item_text("quit", TrayLanguage::Chinese), "退出");
    EXPECT_EQ(tray_item_text("stop", TrayLanguage::English), "Stop casting");
    EXPECT_EQ(tray_item_text("nothing", TrayLanguage::English), "");
    EXPECT_EQ(tray_switch_text(true, TrayLanguage::Chinese), "切换投屏内容");
    EXPECT_EQ(tray_switch_text(false, TrayLanguage::Chinese), "开始投屏");
    EXPECT_EQ(tray_switch_text(false, TrayLanguage::English), "Start casting");
}

// After a change of the language the switch submenu reads "Switch what is cast", cast or not (the
// next refresh sets the text that follows the cast); the items keep their menu order.
TEST(TrayModel, ItemLabelsAfterALanguageChange) {
    // Both languages give the same six ids in the same menu order and differ only in their texts;
    // the switch item carries the casting text in each, whatever the cast is doing.
    EXPECT_EQ(tray_item_labels(TrayLanguage::English),
              (std::vector<TrayItemLabel>{{"open", "Open Tovimar Desktop"},
                                          {"settings", "Settings"},
                                          {"switch", "Switch what is cast"},
                                          {"stop", "Stop casting"},
                                          {"about", "About"},
                                          {"quit", "Quit"}}));
    EXPECT_EQ(tray_item_labels(TrayLanguage::Chinese),
              (std::vector<TrayItemLabel>{{"open", "打开 Tovimar Desktop"},
                                          {"settings", "设置"},
                                          {"switch", "切换投屏内容"},
                                          {"stop", "停止投屏"},
                                          {"about", "关于"},
                                          {"quit", "退出"}}));
}

TEST(TrayModel, LabelsOfWindowTitles) {
    // Sixty characters are past the 48 limit, so the label keeps 48 and appends the ellipsis;
    // exactly 48 is at the limit and stays whole, with no ellipsis.
    const std::string sixty(60, 'a');
    const std::string forty_eight(48, 'b');
    // The DEL byte and the two-byte U+0085 each become one space, so "del\x7f and c1 \xc2\x85!"
    // gives "del  and c1  !" with two spaces in each place; tabs and newlines turn into single
    // spaces the same way.
    const struct {
        std::string title;
        std::string label;
    } cases[] = {
        {"Editor\tone\ntwo", "Editor one two"},
        {"del\x7f and c1 \xc2\x85!", "del  and c1  !"},
        {sixty, std::string(48, 'a').append("…")},
        {forty_eight, forty_eight},
        // 49 Chinese characters: 48 kept, counted as characters and not bytes.
        {[] {
             // Each of these characters takes three bytes in UTF-8, so 49 of them are 147 bytes; a
             // cut at 48 bytes would keep only 16 characters, while the expected label keeps 48
             // and adds the ellipsis.
             std::string s;
             for (int i = 0; i < 49; ++i)
                 s += "字";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 48; ++i)
                 s += "字";
             return s + "…";
         }()},
        {"  spaced  ", "  spaced  "},
        {"", ""},
        // Bytes that are not UTF-8 are kept and count as one character each.
        {"bad \xff byte", "bad \xff byte"},
    };
    // The raw title is printed with a failure so the case that broke can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(tray_label(c.title), c.label) << c.title;
    }
}

TEST(TrayModel, EntriesListScreensThenAtMostTwentyWindows) {
    TraySourceLists lists;
    // Two screens and 25 windows, so the windows past kTrayMaxWindows have to be dropped.
    lists.monitors = {"0: 1920x1080 @ 60 Hz", "1: 1280x720 @ 60 Hz"};
    for (int i = 0; i < 25; ++i) {
        lists.windows.push_back("Window " + std::to_string(i));
    }
    // A tab in the first title checks that the label is cleaned while the source keeps the raw
    // title.
    lists.windows[0] = "Tab\there";
    const auto entries = tray_entries(lists, TrayLanguage::English);
    // 22 is 2 screens plus the first 20 of the 25 windows: entries[2] is the first window and
    // entries[21] the twentieth, "Window 19".
    ASSERT_EQ(entries.size(), 22u);
    EXPECT_EQ(entries[0].label, "Screen 0: 1920x1080 @ 60 Hz");
    // A screen's source carries its index as decimal text, not its label.
    EXPECT_EQ(entries[1].source, (TraySource{"monitor", "1"}));
    EXPECT_EQ(entries[2].label, "Tab here");
    EXPECT_EQ(entries[2].source, (TraySource{"window", "Tab\there"}));
    EXPECT_EQ(entries[21].source.value, "Window 19");
    EXPECT_EQ(tray_entries(lists, TrayLanguage::Chinese)[0].label, "屏幕 0: 1920x1080 @ 60 Hz");
    // Having no lists at all gives no entries, unlike empty lists with system_picker set below.
    EXPECT_TRUE(tray_entries(std::nullopt, TrayLanguage::English).empty());
}

TEST(TrayModel, WhereTheSystemPicksTheSourceOneEntryLetsItAsk) {
    TraySourceLists lists;
    lists.system_picker = true;
    // Both lists are left empty, as they are where the system picks; the result is still one
    // entry, of kind "ask" with an empty value.
    const auto entries = tray_entries(lists, TrayLanguage::English);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Screen or window (the system asks)");
    EXPECT_EQ(entries[0].source, (TraySource{"ask", ""}));
    EXPECT_EQ(tray_entries(lists, TrayLanguage::Chinese)[0].label, "屏幕或窗口（由系统询问）");
    // The submenu is enabled: there is something to click.
    EXPECT_TRUE(tray_menu_state(true, entries.size(), false, TrayLanguage::English).switch_enabled);
}

TEST(TrayModel, MenuStateFollowsTheCast) {
    // No lists and no cast: the submenu reads "Start casting" but is disabled, and so is the stop
    // item.
    const TrayMenuState idle_empty = tray_menu_state(false, 0, false, TrayLanguage::English);
    EXPECT_EQ(idle_empty.switch_text, "Start casting");
    EXPECT_FALSE(idle_empty.switch_enabled);
    EXPECT_FALSE(idle_empty.stop_enabled);
    const TrayMenuState casting = tray_menu_state(true, 3, true, TrayLanguage::English);
    EXPECT_EQ(casting.switch_text, "Switch what is cast");
    EXPECT_TRUE(casting.switch_enabled);
    EXPECT_TRUE(casting.stop_enabled);
    // Zero entries keep the submenu disabled even while a cast runs, since there would be nothing
    // to click.
    EXPECT_FALSE(tray_menu_state(true, 0, true, TrayLanguage::English).switch_enabled);
}

TEST(TrayModel, ClickIds) {
    using K = TrayAction;
    // Ids match exactly and by case, and the bare "switch" id is the submenu itself, so a click on
    // it does nothing. After "switch:" one leading "+" and leading zeros are accepted, but a
    // minus, a space, trailing letters or nothing at all are not; 18446744073709551615 is the
    // largest 64-bit value and is taken, while one more overflows and is ignored.
    const struct {
        std::string_view id;
        TrayAction action;
    } cases[] = {
        {"open", {K::Open}},
        {"settings", {K::Settings}},
        {"about", {K::About}},
        {"stop", {K::Stop}},
        {"quit", {K::Quit}},
        {"switch", {}},
        {"Open", {}},
        {"switch:3", {K::Source, 3}},
        {"switch:+3", {K::Source, 3}},
        {"switch:003", {K::Source, 3}},
        {"switch:-3", {}},
        {"switch:3a", {}},
        {"switch:", {}},
        {"switch:+", {}},
        {"switch: 3", {}},
        {"switch:18446744073709551615", {K::Source, 18446744073709551615ull}},
        {"switch:18446744073709551616", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_action_for_id(c.id), c.action) << c.id;
    }
}

TEST(TrayModel, SourcesChangeOnlyWhenKindsOrValuesDo) {
    TraySources sources;
    // An empty list against the empty start is no change.
    EXPECT_FALSE(replace_tray_sources_if_changed(sources, {}));
    std::vector<TrayEntry> entries = {{"Screen 0", {"monitor", "0"}}, {"Editor", {"window", "Ed"}}};
    EXPECT_TRUE(replace_tray_sources_if_changed(sources, entries));
    // A relabel, as a change of the language makes, leaves the kinds and values alone.
    entries[0].label = "屏幕 0";
    EXPECT_FALSE(replace_tray_sources_if_changed(sources, entries));  // labels are not compared
    // A new value at position 1 counts as a change; afterwards position 1 reads it, and position
    // 2, past the end, reads nothing.
    entries[1].source.value = "Editor 2";
    EXPECT_TRUE(replace_tray_sources_if_changed(sources, entries));
    EXPECT_EQ(tray_source_at(sources, 1), (TraySource{"window", "Editor 2"}));
    EXPECT_FALSE(tray_source_at(sources, 2).has_value());
    // A changed kind with the same value is also a change.
    entries[0].source.kind = "window";
    EXPECT_TRUE(replace_tray_sources_if_changed(sources, entries));
    // Clearing the list is a change and leaves nothing at position 0.
    EXPECT_TRUE(replace_tray_sources_if_changed(sources, {}));
    EXPECT_FALSE(tray_source_at(sources, 0).has_value());
}

// Builds a found receiver with a fixed name and port, so the cases differ only in id, addresses
// and the password flag.
DiscoveredReceiver receiver(std::string id, std::vector<std::string> addresses,
                            bool password = false) {
    DiscoveredReceiver r;
    r.id = std::move(id);
    r.name = "TV";
    r.addresses = std::move(addresses);
    r.port = 7240;
    r.password_required = password;
    return r;
}

TEST(TrayModel, TheTargetOfATrayStartedCast) {
    using Browsed = Result<std::vector<DiscoveredReceiver>, LinkError>;
    // Folds either outcome into one string, the failure's kind or the chosen address, so each case
    // compares a single value.
    const auto kind_of = [](const std::variant<TrayTarget, TrayCannotStart>& chosen) {
        return std::holds_alternative<TrayCannotStart>(chosen)
                   ? std::get<TrayCannotStart>(chosen).kind
                   : std::get<TrayTarget>(chosen).address;
    };
    // The last receiver is always "tv-1", and ids are compared by case. IPv4 is taken over a
    // link-local IPv6 address, an IPv6 address that needs no interface over a link-local one with
    // its "%lo", and otherwise the first address listed; among receivers with the same id the
    // first found wins.
    const struct {
        const char* what;
        Browsed browsed;
        std::string expected;
    } cases[] = {
        {"browsing failed", unexpected(LinkError(LinkError::Network{"no daemon"})), "no_receiver"},
        {"nothing found", std::vector<DiscoveredReceiver>{}, "no_receiver"},
        {"another receiver only", std::vector{receiver("other", {"10.0.0.9"})}, "no_receiver"},
        {"an id that differs in case", std::vector{receiver("TV-1", {"10.0.0.9"})}, "no_receiver"},
        {"no address", std::vector{receiver("tv-1", {})}, "no_receiver"},
        {"password", std::vector{receiver("tv-1", {"10.0.0.9"}, true)}, "needs_password"},
        {"IPv4 preferred", std::vector{receiver("tv-1", {"fe80::1", "10.0.0.9"})}, "10.0.0.9"},
        {"IPv6 when alone", std::vector{receiver("tv-1", {"fe80::1", "fe80::2"})}, "fe80::1"},
        {"an address that needs no interface before a link-local one",
         std::vector{receiver("tv-1", {"fe80::1%lo", "2001:db8::5"})}, "2001:db8::5"},
        {"link-local only, with its interface",
         std::vector{receiver("tv-1", {"fe80::1%lo", "fe80::2%lo"})}, "fe80::1%lo"},
        {"the first match wins",
         std::vector{receiver("tv-1", {"10.0.0.1"}), receiver("tv-1", {"10.0.0.2"})}, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(choose_tray_target(c.browsed, "tv-1")), c.expected) << c.what;
    }
    // A chosen target also carries the receiver's id and the port browsing reported, 7240 as
    // receiver() sets it.
    const auto target = std::get<TrayTarget>(
        choose_tray_target(Browsed(std::vector{receiver("tv-1", {"10.0.0.9"})}), "tv-1"));
    EXPECT_EQ(target.id, "tv-1");
    EXPECT_EQ(target.port, 7240);
}

}  // namespace
}  // namespace tovimar::app
