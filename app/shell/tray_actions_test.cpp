/*
 * Tests the tray actions against a recording shell and a recording menu, on a real AppContext
 * built in a fresh temporary folder. RecordingShell runs posted work inline and records emits,
 * window shows and quits, while RecordingMenu keeps the last entries and state and counts
 * rebuilds. The tests cover when sources are listed and when the submenu is redrawn, the menu ids,
 * the three ways a tray start can be refused, and a quit arriving while a tray start browses on
 * its background thread. Engine calls are replaced per test through app_->engine's browse and
 * start_engine functions.
 */
#include "app/shell/tray_actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovimar::app {
namespace {

// The window shell as the tray sees it: records what it was asked.
class RecordingShell : public ShellPort {
  public:
    // Guarded because tray_cannot_start can emit from the tray start's background thread.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload.dump());
    }
    // Runs the work at once on the caller, so anything posted to the main thread is done before
    // the call returns.
    void post_to_main(std::function<void()> work) override { work(); }
    void show_main_window() override { ++shows; }
    bool main_window_exists() override { return true; }
    bool main_window_visible() override { return true; }
    bool main_window_minimised() override { return false; }
    void minimise_main_window() override {}
    bool has_tray() override { return true; }
    void refresh_tray() override {}
    void relabel_tray(TrayLanguage) override {}
    void quit(int status) override { quits.push_back(status); }

    std::mutex mutex;
    std::vector<std::string> events;
    // Atomic because it is counted on the start's thread and read or reset on the test thread.
    std::atomic<int> shows{0};
    std::vector<int> quits;
};

class RecordingMenu : public TrayMenuView {
  public:
    void set_entries(const std::vector<TrayEntry>& new_entries) override {
        entries = new_entries;
        // Counts set_entries calls, which happen only when rebuild_source_menu sees changed
        // sources.
        ++rebuilds;
    }
    void set_state(const TrayMenuState& new_state) override { state = new_state; }

    std::vector<TrayEntry> entries;
    int rebuilds = 0;
    TrayMenuState state;
};

class TrayActions : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/tovimar-tray-XXXXXX";
        root_ = mkdtemp(pattern);
        shell_ = std::make_shared<RecordingShell>();
        app_ = make_app_context(app_folders_under(root_), shell_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Writes the settings under their own mutex, the same lock the code under test reads them
    // under.
    void set_last_receiver(const std::string& id) {
        std::lock_guard lock(app_->settings.mutex);
        app_->settings.settings.last_receiver = id;
    }
    // Reads the whole log file, so checks see every line written so far.
    std::string log_text() {
        std::ifstream in(app_->folders.logs.value() / kLogFileName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path root_;
    std::shared_ptr<RecordingShell> shell_;
    AppHandle app_;
};

TEST_F(TrayActions, SourcesAreListedOnlyForACastOrAKnownReceiver) {
    int listed = 0;
    // Counts calls to tell whether read_tray_refresh made the lists.
    const TraySourceLister lister = [&] {
        ++listed;
        return std::optional<TraySourceLists>(
            TraySourceLists{{"0: 1920x1080 @ 60 Hz"}, {"Editor"}});
    };
    // No cast and no last receiver, so the lister must not be called.
    TrayRefresh idle = read_tray_refresh(*app_, lister);
    EXPECT_EQ(listed, 0);
    EXPECT_FALSE(idle.lists);
    EXPECT_FALSE(idle.casting);

    RecordingMenu menu;
    rebuild_source_menu(*app_, idle, menu);
    // Empty entries against the empty stored sources count as unchanged.
    EXPECT_EQ(menu.rebuilds, 0) << "an empty list stays empty";
    // Not casting, so the switch item offers to start.
    EXPECT_EQ(menu.state.switch_text, "Start casting");
    EXPECT_FALSE(menu.state.switch_enabled);
    EXPECT_FALSE(menu.state.stop_enabled);

    set_last_receiver("tv-1");
    const TrayRefresh known = read_tray_refresh(*app_, lister);
    EXPECT_EQ(listed, 1);
    // The second call with the same refresh finds the stored sources unchanged.
    rebuild_source_menu(*app_, known, menu);
    rebuild_source_menu(*app_, known, menu);
    EXPECT_EQ(menu.rebuilds, 1) << "the same sources twice: one rebuild";
    ASSERT_EQ(menu.entries.size(), 2u);
    // One monitor and one window; the monitor's label is "Screen " followed by its text.
    EXPECT_EQ(menu.entries[0].label, "Screen 0: 1920x1080 @ 60 Hz");
    EXPECT_TRUE(menu.state.switch_enabled);
    const std::string log = log_text();
    EXPECT_NE(log.find("tray menu: 2 screens and windows to switch to"), std::string::npos) << log;
    // find and rfind agree only when the text occurs once in the log.
    EXPECT_EQ(log.find("screens and windows"), log.rfind("screens and windows")) << "logged once";

    // Lists that cannot be made empty the submenu and disable it.
    rebuild_source_menu(*app_, read_tray_refresh(*app_, [] { return std::nullopt; }), menu);
    // The two stored sources differ from zero entries, so this counts as a change: the view is
    // cleared and 0 is logged.
    EXPECT_TRUE(menu.entries.empty());
    EXPECT_FALSE(menu.state.switch_enabled);
    EXPECT_NE(log_text().find("tray menu: 0 screens and windows to switch to"), std::string::npos);
}

TEST_F(TrayActions, MenuClicks) {
    on_tray_menu_event(app_, "settings");
    on_tray_menu_event(app_, "about");
    on_tray_menu_event(app_, "open");
    // "switch:x" has no number and "switch:0" finds no stored source, so neither one shows the
    // window.
    on_tray_menu_event(app_, "switch:x");
    on_tray_menu_event(app_, "switch:0");  // no entries: nothing
    on_tray_menu_event(app_, "stop");      // no cast: nothing
    // Three shows come from settings, about and open; only settings and about emit.
    EXPECT_EQ(shell_->shows, 3);
    EXPECT_EQ(shell_->events, (std::vector<std::string>{R"(tray {"kind":"settings"})",
                                                        R"(tray {"kind":"about"})"}));
    on_tray_menu_event(app_, "quit");
    // Quit passes status 0 to the shell.
    EXPECT_EQ(shell_->quits, std::vector<int>{0});
}

TEST_F(TrayActions, ATrayStartThatCannotHappenShowsTheWindowAndTellsThePage) {
    // Builds the receiver that the last-receiver id "tv-1" matches, with one address and a
    // password flag.
    const auto receiver = [](std::string address, bool password) {
        DiscoveredReceiver r;
        r.id = "tv-1";
        r.name = "TV";
        r.addresses = {std::move(address)};
        r.port = 7240;
        r.password_required = password;
        return r;
    };
    // Each case gives what the browse finds and the single "tray" event the page must get; the
    // first two are refused by choose_tray_target with an empty reason, and the third reaches
    // start_casting, whose error becomes the reason.
    const struct {
        const char* what;
        std::vector<DiscoveredReceiver> found;
        std::string told;
    } cases[] = {
        {"nothing found", {}, R"(tray {"kind":"no_receiver","reason":""})"},
        {"a password",
         {receiver("10.0.0.9", true)},
         R"(tray {"kind":"needs_password","reason":""})"},
        {"an address the cast cannot use",
         {receiver("999.1.2.3", false)},
         R"(tray {"kind":"start_failed","reason":"bad address"})"},
    };
    set_last_receiver("tv-1");
    for (const auto& c : cases) {
        // Reset per case, so each case must show the window exactly once.
        shell_->events.clear();
        shell_->shows = 0;
        std::chrono::milliseconds browsed_for{0};
        // The browse returns the case's receivers and records how long it was asked to browse for.
        app_->engine.browse = [&](std::chrono::milliseconds time) {
            browsed_for = time;
            return LinkResult<std::vector<DiscoveredReceiver>>(c.found);
        };
        // Called on the test thread here, so everything has happened when it returns.
        start_from_tray(app_, "monitor", "0");
        EXPECT_EQ(browsed_for, std::chrono::milliseconds(3000)) << c.what;
        EXPECT_EQ(shell_->events, std::vector<std::string>{c.told}) << c.what;
        EXPECT_EQ(shell_->shows, 1) << c.what;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("tray menu: start casting a monitor"), std::string::npos);
    // The kind of the refusal appears in the log.
    EXPECT_NE(log.find("tray menu: cannot start by itself (needs_password)"), std::string::npos);
}

// Quit while a tray start browses for its receiver (the user clicked a source, then Quit within
// the 3 s): the receiver is found, but no cast starts, nothing is shown, no marker is left, and
// the start's thread is one the program joins before it ends.
TEST_F(TrayActions, AQuitDuringTheTraysBrowseStartsNothing) {
    set_last_receiver("tv-1");
    {
        // Seeds one stored source, so "switch:0" resolves without a refresh.
        std::lock_guard lock(app_->tray_sources.mutex);
        app_->tray_sources.sources = {TraySource{"monitor", "0"}};
    }
    std::atomic<bool> browsing{false};
    std::atomic<int> engine_starts{0};
    // Blocks until Quit is requested and then still finds the receiver, so only the closing check
    // can stop the start.
    app_->engine.browse = [&](std::chrono::milliseconds) {
        browsing = true;
        // Quit comes in while the browse runs.
        while (!app_->closing.requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        DiscoveredReceiver found;
        found.id = "tv-1";
        found.addresses = {"127.0.0.1"};
        found.port = 7240;
        return LinkResult<std::vector<DiscoveredReceiver>>(std::vector{found});
    };
    // Wraps the real engine start to count calls while leaving its behaviour unchanged.
    app_->engine.start_engine = [&, real = app_->engine.start_engine](CastConfig config,
                                                                      StatusCallback on_status,
                                                                      CodeCallback on_code) {
        ++engine_starts;
        return real(std::move(config), std::move(on_status), std::move(on_code));
    };
    on_tray_menu_event(app_, "switch:0");
    // Waits until the background thread is inside the browse before quitting.
    while (!browsing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(app_->background.count(), 1u) << "the start runs on a thread the program joins";
    app_->closing.request();
    // join_all waits for the start's thread, so the checks below see its final outcome.
    app_->background.join_all();

    EXPECT_EQ(engine_starts, 0);
    EXPECT_FALSE(app_->casting.running());
    // No cast marker file exists when nothing started.
    EXPECT_FALSE(std::filesystem::exists(app_->folders.app_data.value() / "casting.marker"));
    const std::string log = log_text();
    // No line containing "start: " may be in the log.
    EXPECT_EQ(log.find("start: "), std::string::npos) << log;
    EXPECT_NE(log.find("tray menu: no cast started: the application is closing"), std::string::npos)
        << log;
    EXPECT_TRUE(shell_->events.empty());
    EXPECT_EQ(shell_->shows, 0);

    // A click after Quit starts no thread at all.
    on_tray_menu_event(app_, "switch:0");
    // The count stays 0 because the closing check returns before background.start.
    EXPECT_EQ(app_->background.count(), 0u);
}

}  // namespace
}  // namespace tovimar::app
