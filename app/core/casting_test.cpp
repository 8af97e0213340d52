/*
 * Exercises the casting flow of the app core: reading start requests, parsing monitor indices,
 * validating and starting a cast, passing pairing codes, switching sources, turning engine events
 * into page payloads, log lines and window moves, and ending a cast in the watcher. CastingFixture
 * builds a fresh app context in a temporary folder and points its start_engine hook at FakeEngine,
 * which keeps each start's configuration, callbacks, stop flag, switch slot and result sender.
 * Tests then play the engine's part by calling those callbacks directly. Any test that starts a
 * cast ends it with engine.finish, which sends the result and waits for the watcher. Without that,
 * the next start_casting in the same app would be refused with "already casting". The usage and
 * report hooks record into vectors under hooks_mutex, so tests can check both which words were
 * counted and whether the marker file existed at that moment.
 */
#include "app/core/casting.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

#include "app/core/cast_marker.hpp"
#include "app/core/cast_watcher.hpp"
#include "app/core/core_commands.hpp"
#include "app/core/testing/fake_shell.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar::app {
namespace {

using ::tovimar::app::testing::FakeShell;
using ::tovimar::testing::TempFolder;
namespace ev = cast_event;

// The engine's side of casts started with a stand-in engine: the configuration each start got,
// its callbacks, and the sending end of its result.
struct FakeEngine {
    // Everything one start handed to the engine side; tests call on_status and on_code as the
    // engine would, and read stop and slot to see what the app set on them.
    struct Cast {
        CastConfig config;
        StatusCallback on_status;
        CodeCallback on_code;
        // Filled in start and emptied in finish, so after its one result the cast has no sending
        // end left.
        std::optional<CastResultChannel::Sender> result;
        StopFlag stop;
        SwitchSlot slot;
    };
    // Guards casts between start, which runs inside start_casting, and last.
    std::mutex mutex;
    std::vector<std::shared_ptr<Cast>> casts;

    // Makes a result channel and keeps its sender here while the app gets the receiver. The new
    // stop flag and switch slot are shared pointers held both here and in the returned handle, so
    // a later stop_cast or switch_source shows up in this Cast.
    CastHandle start(CastConfig config, StatusCallback on_status, CodeCallback on_code) {
        auto [sender, receiver] = CastResultChannel::make();
        auto cast = std::make_shared<Cast>();
        cast->config = std::move(config);
        cast->on_status = std::move(on_status);
        cast->on_code = std::move(on_code);
        cast->result.emplace(std::move(sender));
        cast->stop = std::make_shared<std::atomic<bool>>(false);
        cast->slot = std::make_shared<SwitchRequest>();
        // The lock covers only the push, after the cast is fully filled, so last never sees a
        // half-built entry.
        std::lock_guard lock(mutex);
        casts.push_back(cast);
        return CastHandle{std::move(receiver), cast->stop, cast->slot,
                          std::chrono::milliseconds{0}};
    }
    // Gives nullptr before any start; the tests dereference it only after a successful
    // start_casting.
    std::shared_ptr<Cast> last() {
        std::lock_guard lock(mutex);
        return casts.empty() ? nullptr : casts.back();
    }
    // Delivers the result and waits until the watcher is done.
    void finish(AppContext& app, CastResult result) {
        auto cast = last();
        cast->result->send(std::move(result));
        cast->result.reset();
        // A false return (watchers still busy after 30 s) fails the test but lets it go on.
        EXPECT_TRUE(app.wait_for_watchers(std::chrono::seconds(30)));
    }
};

// Each test gets its own temporary folder, shell, app context and engine record, so nothing
// carries over between tests.
struct CastingFixture : ::testing::Test {
    TempFolder root;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    // Members initialise in declaration order, so root and shell already exist when the app
    // context is built from them.
    AppHandle app = make_app_context(app_folders_under(root.path()), shell);
    FakeEngine engine;
    std::vector<std::string> usage;
    std::vector<std::string> reports;
    // Serialises the two hooks; they may run on the watcher's thread, and tests read usage and
    // reports only after finish has waited for it.
    std::mutex hooks_mutex;

    CastingFixture() {
        app->engine.start_engine = [this](CastConfig c, StatusCallback s, CodeCallback k) {
            return engine.start(std::move(c), std::move(s), std::move(k));
        };
        app->services.count_usage = [this](const std::string& word) {
            std::lock_guard lock(hooks_mutex);
            // Tags a word with " (marker)" when the marker file exists at the moment of counting,
            // so "cast.screen (marker)" means the word came while a cast was marked as running.
            usage.push_back(word + (marker_exists() ? " (marker)" : ""));
        };
        app->services.maybe_report_failure = [this](const std::string& kind,
                                                    const std::string& message) {
            std::lock_guard lock(hooks_mutex);
            reports.push_back(kind + ": " + message);
        };
    }
    bool marker_exists() const {
        // Uses the same marker name the app writes under its app_data folder.
        return std::filesystem::exists(*app->folders.app_data / kCastingMarkerName);
    }
    std::vector<std::string> log_lines() const {
        // A missing log file yields an empty vector, since the first getline already fails.
        std::ifstream file(*app->folders.logs / kLogFileName);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            // Every log line must be at least 21 characters long, or substr throws
            // std::out_of_range.
            lines.push_back(line.substr(21));  // without the time stamp
        }
        return lines;
    }
    StartArgs monitor_args(std::string value = "0") {
        return StartArgs{"tv", "127.0.0.1", 5000, std::nullopt, "monitor", std::move(value)};
    }
};

// read_start_args must reproduce each error text exactly. The closing valid request shows that an
// unknown key ("x") is ignored, a null password becomes no password, the value keeps its spaces,
// and 65535 is still accepted as the top of the u16 port range.
TEST(StartArgsReading, TheShellTextsForArgs) {
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {R"({})", "command start_cast missing required key args"},
        {R"({"args": null})",
         "invalid args `args` for command `start_cast`: invalid type: null, expected struct "
         "StartArgs"},
        {R"({"args": {"ip": "1.2.3.4", "port": 1, "kind": "monitor", "value": "0"}})",
         "invalid args `args` for command `start_cast`: missing field `id`"},
        {R"({"args": {"id": "tv", "ip": "1.2.3.4", "kind": "monitor", "value": "0"}})",
         "invalid args `args` for command `start_cast`: missing field `port`"},
        {R"({"args": {"id": "tv", "ip": "1.2.3.4", "port": 70000, "kind": "m", "value": "0"}})",
         "invalid args `args` for command `start_cast`: invalid value: integer `70000`, expected "
         "u16"},
        {R"({"args": {"id": "tv", "ip": "1.2.3.4", "port": -1, "kind": "m", "value": "0"}})",
         "invalid args `args` for command `start_cast`: invalid value: integer `-1`, expected u16"},
        {R"({"args": {"id": "tv", "ip": "1.2.3.4", "port": "80", "kind": "m", "value": "0"}})",
         "invalid args `args` for command `start_cast`: invalid type: string \"80\", expected u16"},
        // A wrong type is found in the order of the request, before any missing member.
        {R"({"args": {"value": 0, "id": 1}})",
         "invalid args `args` for command `start_cast`: invalid type: integer `0`, expected a "
         "string"},
        {R"({"args": {"id": "tv", "ip": "1.2.3.4", "port": 1, "password": 5, "kind": "m", "value": "0"}})",
         "invalid args `args` for command `start_cast`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        // Each request is wrapped as the command start_cast, so its name appears in every error
        // text.
        auto read = read_start_args(CommandArgs("start_cast", Json::parse(c.args)));
        ASSERT_FALSE(read.has_value()) << c.args;
        EXPECT_EQ(read.error(), c.error);
    }
    auto read = read_start_args(CommandArgs(
        "start_cast",
        Json::parse(
            R"({"args": {"id": "tv", "ip": "::1", "port": 65535, "password": null, "kind": "window", "value": " T ", "x": 1}})")));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->port, 65535);
    EXPECT_FALSE(read->password.has_value());
    EXPECT_EQ(read->value, " T ");
}

// monitor_index_from_text accepts at most one leading '+' followed only by digits. Anything else
// gives 0, including "-1", spaces, "0x1" and an empty text. "007" reads as 7, 2^64−1 is kept, and
// one past it gives 0 instead of wrapping.
TEST(MonitorIndex, OnlyPlainDigits) {
    const struct {
        const char* text;
        std::uint64_t index;
    } cases[] = {{"2", 2},
                 {"+2", 2},
                 {"-1", 0},
                 {"", 0},
                 {"abc", 0},
                 {"+", 0},
                 {"1 ", 0},
                 {" 1", 0},
                 {"0x1", 0},
                 {"007", 7},
                 {"++1", 0},
                 {"18446744073709551615", 18446744073709551615ULL},
                 {"18446744073709551616", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(monitor_index_from_text(c.text), c.index) << c.text;
    }
    // An index beyond the capture's range names no monitor rather than wrapping onto one.
    EXPECT_EQ(source_from_request("monitor", "4294967296"),
              CaptureSource(MonitorSource{4294967295u}));
    // The kind match is case-sensitive: "Window" is not the window kind, so the value is read as
    // monitor 3.
    EXPECT_EQ(source_from_request("Window", "3"), CaptureSource(MonitorSource{3}));
    // An empty title still makes a window source here, unlike switch_source, which refuses it.
    EXPECT_EQ(source_from_request("window", ""), CaptureSource(WindowSource{""}));
}

// No case has a home folder, so an address that passes the checks ends at kNoHomeFolderText. That
// lets each case show how far validation got. "h263" paired with the bad address "bad" gives
// "unknown encoder", so the encoder is checked before the address.
TEST_F(CastingFixture, StartFailuresComeInOrderAndLeaveNothingBehind) {
    const struct {
        const char* encoder;
        const char* ip;
        bool folder;
        const char* error;
    } cases[] = {
        {"h263", "bad", false, "unknown encoder"},
        {"auto", "[::1]", false, "bad address"},
        {"auto", "1.2.3", false, "bad address"},
        {"auto", "01.2.3.4", false, "bad address"},
        {"auto", "localhost", false, "bad address"},
        {"auto", "::1", false, kNoHomeFolderText},
        // A link-local address with its interface gets as far as a good one; a zone elsewhere, or
        // one naming no interface, is refused with what is wrong.
        {"auto", "fe80::1%lo", false, kNoHomeFolderText},
        {"auto", "::1%1", false,
         "bad address: only a link-local IPv6 address (fe80::/10) names an interface after \"%\""},
        {"auto", "fe80::1%tv-nowhere9", false,
         "bad address: no network interface \"tv-nowhere9\" on this computer"},
    };
    for (const auto& c : cases) {
        // A context with empty folders that shares the fixture's engine hook and services, so only
        // the folder differs.
        AppHandle subject = c.folder ? app : make_app_context(AppFolders{}, shell);
        subject->engine.start_engine = app->engine.start_engine;
        subject->services = app->services;
        subject->settings.settings.encoder = c.encoder;
        StartArgs args = monitor_args();
        args.ip = c.ip;
        auto started = start_casting(subject, args);
        ASSERT_FALSE(started.has_value()) << c.ip;
        EXPECT_EQ(started.error(), c.error);
    }
    // A running cast is refused first of all.
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    const auto lines = log_lines();
    const auto words = usage.size();
    app->settings.settings.encoder = "h263";
    auto second = start_casting(app, monitor_args());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "already casting");
    EXPECT_EQ(log_lines(), lines);
    EXPECT_EQ(usage.size(), words);
    EXPECT_EQ(engine.casts.size(), 1u);
    // Ends the running cast so the closing check below is not masked by "already casting".
    engine.finish(*app, CastResult(CastSummary{}));

    // Once the program is ending nothing starts: no line, no marker, no words, no engine.
    app->settings.settings.encoder = "auto";
    const auto lines_before = log_lines();
    const auto words_before = usage.size();
    // Once closing is requested, the refusal leaves no trace: no log line, no words, no marker and
    // no engine start.
    app->closing.request();
    auto late = start_casting(app, monitor_args());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the application is closing");
    EXPECT_EQ(log_lines(), lines_before);
    EXPECT_EQ(usage.size(), words_before);
    EXPECT_EQ(engine.casts.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(*app->folders.app_data / "casting.marker"));
}

TEST_F(CastingFixture, StartBuildsTheConfigurationLineMarkerAndWords) {
    ::setenv("COMPUTERNAME", "Study PC", 1);
    const struct {
        Settings settings;
        StartArgs args;
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {Settings{},
         {"tv", "192.168.1.20", 5000, std::string(""), "monitor", "+1"},
         "start: 192.168.1.20:5000 monitor 30fps 8Mbit/s auto +1",
         {"cast.screen", "fps.30", "bitrate.6to11", "sound.on"}},
        {[] {
             Settings s;
             // The comma operator runs these assignments one after another.
             s.fps = 60, s.bitrate_mbps = 12, s.send_audio = false, s.encoder = "sw";
             s.video_format = "h265";
             return s;
         }(),
         {"tv", "::1", 7000, std::string("pw"), "window", "Secret title"},
         "start: ::1:7000 window 60fps 12Mbit/s sw ",
         {"cast.window", "fps.60", "bitrate.12plus", "sound.off"}},
        {[] {
             Settings s;
             s.bitrate_mbps = 5, s.encoder = "qsv", s.video_format = "odd";
             return s;
         }(),
         {"tv", "10.0.0.1", 1, std::nullopt, "area", "x"},
         "start: 10.0.0.1:1 area 30fps 5Mbit/s qsv x",
         {"cast.screen", "fps.30", "bitrate.under6", "sound.on"}},
    };
    // Expected engine encoder codes, one per case, in case order.
    const std::uint8_t expected_encoder[] = {255, 3, 2};
    // Only video_format "h265" prefers H.265; the default and the unknown "odd" both stay H.264
    // only.
    const CodecPreference expected_codec[] = {
        CodecPreference::H264Only, CodecPreference::H265Preferred, CodecPreference::H264Only};
    // The words follow the settings. Bitrate 8 gives "bitrate.6to11", 12 gives "bitrate.12plus"
    // and 5 gives "bitrate.under6". Kind "area" counts as "cast.screen". A window start logs no
    // title, so its line ends in a bare space after "sw".
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        app->settings.settings = c.settings;
        // Clears the previous case's words so each case checks only its own start.
        usage.clear();
        ASSERT_TRUE(start_casting(app, c.args).has_value());
        EXPECT_EQ(log_lines().back(), c.line);
        std::vector<std::string> marked;
        for (const auto& word : c.words) {
            marked.push_back(word + " (marker)");
        }
        // Every start word carries the marker tag, so the marker is written before the words are
        // counted.
        EXPECT_EQ(usage, marked);
        const CastConfig& config = engine.last()->config;
        EXPECT_EQ(config.sender_name, "Study PC");
        EXPECT_EQ(config.config_dir, *app->folders.app_data);
        EXPECT_EQ(config.share_token_file, *app->folders.app_data / "screencast-token");
        EXPECT_EQ(config.receiver_id, "tv");
        // Only the "pw" case passes a password through; the first case's empty password ends up as
        // no password, as does nullopt.
        EXPECT_EQ(config.password, c.args.password == std::optional<std::string>("pw")
                                       ? std::optional<std::string>("pw")
                                       : std::nullopt);
        EXPECT_EQ(config.source, source_from_request(c.args.kind, c.args.value));
        EXPECT_FALSE(config.time_limit.has_value());
        EXPECT_EQ(config.receiver_addr.port(), c.args.port);
        // The size caps stay at 1920×1080 whatever the settings say.
        EXPECT_EQ(config.max_width, 1920u);
        EXPECT_EQ(config.max_height, 1080u);
        EXPECT_EQ(config.fps, c.settings.fps);
        // Settings hold Mbit/s and the engine gets bit/s: 12 becomes 12,000,000.
        EXPECT_EQ(config.bitrate, c.settings.bitrate_mbps * 1'000'000u);
        EXPECT_EQ(config.send_audio, c.settings.send_audio);
        EXPECT_EQ(config.codec, expected_codec[i]);
        EXPECT_EQ(config.encoder, expected_encoder[i]);
        engine.finish(*app, CastResult(CastSummary{}));
        // The watcher removes the marker when the cast ends, so the next case starts clean.
        EXPECT_FALSE(marker_exists());
    }
    ::unsetenv("COMPUTERNAME");
}

TEST_F(CastingFixture, ALinkLocalReceiverIsReachedThroughItsInterface) {
    // The test needs an interface named "lo"; if_nametoindex returns 0 when there is none.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // The zone given by name and by numeric index must resolve to the same scope id. The log line
    // keeps the address as typed.
    for (const std::string& ip : {std::string("fe80::1%lo"), "fe80::1%" + std::to_string(lo)}) {
        ASSERT_TRUE(start_casting(app, {"tv", ip, 5000, std::nullopt, "monitor", "0"}).has_value())
            << ip;
        EXPECT_EQ(log_lines().back(), "start: " + ip + ":5000 monitor 30fps 8Mbit/s auto 0");
        const asio::ip::address address = engine.last()->config.receiver_addr.address();
        ASSERT_TRUE(address.is_v6()) << ip;
        EXPECT_EQ(address.to_v6().scope_id(), lo) << ip;
        // The address comparison includes the scope id, so this also checks that the interface was
        // resolved.
        EXPECT_EQ(address.to_v6(), asio::ip::make_address_v6("fe80::1%lo")) << ip;
        engine.finish(*app, CastResult(CastSummary{}));
    }
}

TEST_F(CastingFixture, PairingCodesReachOnlyTheirCast) {
    // Nothing happens without a cast.
    submit_code(*app, std::string("123456"));
    stop_cast(*app);
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    auto cast = engine.last();
    // Surrounding whitespace is trimmed, including the ideographic space U+3000, leaving "123456".
    submit_code(*app, std::string(" \t123456\u3000\n"));
    // on_code returns the queued code whatever text the engine passes in.
    EXPECT_EQ(cast->on_code("000000"), "123456");
    // A "no code" message is queued like a code, and the next wait takes it as nullopt.
    submit_code(*app, std::nullopt);
    EXPECT_EQ(cast->on_code("000000"), std::nullopt);
    // A stop ends a wait that has begun at once.
    auto waiting = std::async(std::launch::async, [&] { return cast->on_code("000000"); });
    stop_cast(*app);
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_TRUE(cast->stop->load());
    // Ends the first cast as stopped; the watcher then empties the code slot, closing that cast's
    // channel.
    engine.finish(*app, CastResult(unexpected(make_cast_error("stopped", "stopped"))));
    // The next cast's channel starts empty; the ended cast's wait ends with no code.
    submit_code(*app, std::string("999999"));
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    auto next = engine.last();
    submit_code(*app, std::string("654321"));
    EXPECT_EQ(next->on_code("1"), "654321");
    // The ended cast's channel has lost its sender and holds nothing, so the wait returns nullopt
    // at once and does not wait out its limit.
    EXPECT_EQ(cast->on_code("1"), std::nullopt);
    engine.finish(*app, CastResult(CastSummary{}));
}

TEST_F(CastingFixture, TheCodeWaitRunsOut) {
    // A 10 ms limit with nothing queued makes the wait run out and return nullopt.
    app->engine.code_wait = std::chrono::milliseconds(10);
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    EXPECT_EQ(engine.last()->on_code("1"), std::nullopt);
    engine.finish(*app, CastResult(CastSummary{}));
}

// An empty window name is refused before the running check, so it gives "no window named" even
// with no cast. Every other request without a cast gives "no cast is running".
TEST_F(CastingFixture, SwitchSourceErrorsAndRequests) {
    const struct {
        const char* kind;
        const char* value;
        const char* error;
    } without_cast[] = {
        {"window", "", "no window named"},
        {"window", "Editor", "no cast is running"},
        {"monitor", "", "no cast is running"},
        {"ask", "7", "no cast is running"},
    };
    for (const auto& c : without_cast) {
        auto result = switch_source(*app, c.kind, c.value);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    auto slot = engine.last()->slot;
    const struct {
        const char* kind;
        const char* value;
        CaptureSource source;
    } requests[] = {
        {"window", "Editor", WindowSource{"Editor"}},
        {"ask", "7", MonitorSource{0, true}},  // the system asks anew where it picks
        {"monitor", "+2", MonitorSource{2}},
        {"screen", "-1", MonitorSource{0}},
    };
    for (const auto& r : requests) {
        ASSERT_TRUE(switch_source(*app, r.kind, r.value).has_value());
        // The slot is read under its mutex, the way the engine would read it.
        std::lock_guard lock(slot->mutex);
        EXPECT_EQ(slot->source, r.source);
    }
    // An empty window name is still refused during a cast, and nothing is written to the slot.
    auto empty_window = switch_source(*app, "window", "");
    ASSERT_FALSE(empty_window.has_value());
    EXPECT_EQ(empty_window.error(), "no window named");
    engine.finish(*app, CastResult(CastSummary{}));
}

// Keys come out sorted by bytes whatever order the event's fields have. A NaN or infinite fps
// becomes null, because JSON has no such numbers.
TEST(StatusPayload, KeysInByteOrder) {
    const struct {
        CastEvent event;
        const char* json;
    } cases[] = {
        {ev::Connecting{}, R"({"kind":"connecting"})"},
        {ev::NeedsCode{}, R"({"kind":"needs_code"})"},
        {ev::Casting{"Living room", 1920, 1080, "h264"},
         R"({"format":"h264","height":1080,"kind":"casting","receiver":"Living room","width":1920})"},
        {ev::Reconnecting{"lost"}, R"({"kind":"reconnecting","reason":"lost"})"},
        {ev::Reconnected{}, R"({"kind":"reconnected"})"},
        {ev::Receiver{-1, 3, 29.5}, R"({"decode_ms":-1,"dropped":3,"fps":29.5,"kind":"stats"})"},
        {ev::Receiver{4, 0, std::nan("")},
         R"({"decode_ms":4,"dropped":0,"fps":null,"kind":"stats"})"},
        {ev::Receiver{4, 0, INFINITY}, R"({"decode_ms":4,"dropped":0,"fps":null,"kind":"stats"})"},
        {ev::Bitrate{8'000'000}, R"({"bps":8000000,"kind":"bitrate"})"},
        {ev::Still{true}, R"({"kind":"still","still":true})"},
        {ev::SourceLost{}, R"({"kind":"source_lost"})"},
        {ev::Switched{}, R"({"kind":"switched"})"},
        {ev::SwitchFailed{"not found: monitor 3"},
         R"({"kind":"switch_failed","reason":"not found: monitor 3"})"},
        {ev::ScreenLocked{false}, R"({"kind":"locked","locked":false})"},
        {ev::Ended{"stopped"}, R"({"kind":"ended","reason":"stopped"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_payload(c.event).dump(), c.json);
    }
    // A failure becomes a "failed" payload carrying the error's code and reason.
    EXPECT_EQ(failed_payload(make_cast_error("network", "gone")).dump(),
              R"({"code":"network","kind":"failed","reason":"gone"})");
}

// Receiver statistics give no log line. A "not found: window containing …" reason is cut to "not
// found: window" in both SwitchFailed and Ended, so window titles never reach the log. Monitor
// reasons are kept whole.
TEST(EventLogText, DebugFormsWithoutWindowTitles) {
    const struct {
        CastEvent event;
        std::optional<std::string> line;
    } cases[] = {
        {ev::Receiver{1, 2, 3.0}, std::nullopt},
        {ev::NeedsCode{}, "NeedsCode"},
        {ev::Casting{"TV \"A\"", 1280, 720, "h265"},
         R"(Casting { receiver: "TV \"A\"", width: 1280, height: 720, format: "h265" })"},
        {ev::Ended{"stopped"}, R"(Ended("stopped"))"},
        {ev::Bitrate{4000000}, "Bitrate(4000000)"},
        {ev::ScreenLocked{true}, "ScreenLocked(true)"},
        {ev::SwitchFailed{"not found: window containing \"Bank — statement\""},
         R"(SwitchFailed("not found: window"))"},
        {ev::Ended{"not found: window containing \"Diary\""}, R"(Ended("not found: window"))"},
        {ev::SwitchFailed{"not found: monitor 3"}, R"(SwitchFailed("not found: monitor 3"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_log_text(c.event), c.line);
    }
}

// Casting minimises the window only when the setting is on, the window is visible and not already
// minimised. Afterwards a source loss or a receiver's stop shows it again, once only. A user's
// "stopped" leaves it minimised but keeps the flag, so a later loss still restores it. NeedsCode
// shows the window even when it is hidden and the setting is off.
TEST_F(CastingFixture, WindowReactionsAndTheMinimisedFlag) {
    const struct {
        const char* name;
        bool minimize_on_cast;
        bool visible;
        bool minimised;
        std::vector<CastEvent> events;
        std::vector<std::string> window_calls;
    } cases[] = {
        {"minimise then restore on a receiver's stop",
         true,
         true,
         false,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::Ended{"stopped_by_receiver"}},
         {"minimise", "show"}},
        {"a user's stop leaves the window minimised",
         true,
         true,
         false,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::Ended{"stopped"}, ev::SourceLost{}},
         {"minimise", "show"}},  // the flag stays for the next loss
        {"hidden in the tray: left alone",
         true,
         false,
         false,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::SourceLost{}, ev::Ended{"finished"}},
         {}},
        {"already minimised: left alone",
         true,
         true,
         true,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::Ended{"finished"}},
         {}},
        {"setting off",
         false,
         true,
         false,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::SourceLost{}},
         {}},
        {"a pairing code always shows the window",
         false,
         false,
         false,
         {ev::NeedsCode{}},
         {"show"}},
        {"restored at most once",
         true,
         true,
         false,
         {ev::Casting{"TV", 2, 2, "h264"}, ev::SourceLost{}, ev::SourceLost{},
          ev::Ended{"finished"}},
         {"minimise", "show"}},
    };
    for (const auto& c : cases) {
        // The app context lives across cases, so the flag is reset for each one.
        app->minimised_by_app = false;
        shell->visible = c.visible;
        shell->minimised = c.minimised;
        // Drops the previous case's calls so only this case's events are counted.
        shell->clear();
        StatusCallback callback = make_status_callback(app, c.minimize_on_cast);
        for (const CastEvent& event : c.events) {
            callback(event);
        }
        std::vector<std::string> window_calls;
        // Keeps only window calls, skipping status emits and tray refreshes.
        for (const std::string& call : shell->calls()) {
            if (call == "show" || call == "minimise") {
                window_calls.push_back(call);
            }
        }
        EXPECT_EQ(window_calls, c.window_calls) << c.name;
    }
}

// Every event is emitted as a status payload, stats included. Only Connecting and Switched are
// logged, and only Switched refreshes the tray here.
TEST_F(CastingFixture, EventsAreLoggedEmittedAndRefreshTheTray) {
    StatusCallback callback = make_status_callback(app, false);
    callback(ev::Connecting{});
    callback(ev::Receiver{5, 0, 30.0});
    callback(ev::Switched{});
    EXPECT_EQ(shell->calls(),
              (std::vector<std::string>{
                  R"(emit:status:{"kind":"connecting"})",
                  R"(emit:status:{"decode_ms":5,"dropped":0,"fps":30.0,"kind":"stats"})",
                  R"(emit:status:{"kind":"switched"})", "refresh_tray"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Connecting", "Switched"}));
}

// Length words: 30 s is "length.under1m", 90 s is "length.1to10m" and 600 s is "length.over10m".
// An encoder word comes for x264 but not for qsv or an empty encoder. Failures "stopped" and
// "busy" count as "fail.other". A summary logs, emits and reports nothing. A failure logs one line
// with any window title cut, while its emitted reason keeps the full text.
TEST_F(CastingFixture, TheWatcherEndsACastInOrder) {
    struct Case {
        const char* name;
        CastResult result;
        bool by_tray;
        std::vector<std::string> words;
        std::vector<std::string> lines;  // after the start line
        std::vector<std::string> calls;  // window calls and events after the start
    };
    auto summary = [](double seconds, const char* encoder) {
        CastSummary s;
        s.duration_s = seconds;
        s.encoder = encoder;
        return CastResult(std::move(s));
    };
    auto failure = [](const char* kind, const char* message) {
        return CastResult(unexpected(make_cast_error(kind, message)));
    };
    std::vector<Case> cases;
    cases.push_back(
        {"90 s with x264", summary(90, "x264"), false, {"length.1to10m", "encoder.x264"}, {}, {}});
    cases.push_back({"30 s with qsv", summary(30, "qsv"), false, {"length.under1m"}, {}, {}});
    cases.push_back(
        {"ten minutes, no encoder", summary(600, ""), false, {"length.over10m"}, {}, {}});
    cases.push_back(
        {"network",
         failure("network", "the receiver could not be reached again"),
         false,
         {"fail.network"},
         {"failed: network (the receiver could not be reached again)"},
         {R"(emit:status:{"code":"network","kind":"failed","reason":"the receiver could not be reached again"})"}});
    cases.push_back({"stopped before the first picture",
                     failure("stopped", "stopped"),
                     true,
                     {"fail.other"},
                     {"failed: stopped (stopped)"},
                     {R"(emit:status:{"code":"stopped","kind":"failed","reason":"stopped"})"}});
    // A tray-started cast that fails shows the window before the failure is emitted.
    cases.push_back(
        {"a tray cast that fails shows the window",
         failure("capture", "not found: window containing \"Diary\""),
         true,
         {"fail.capture"},
         {"failed: capture (not found: window)"},
         {"show",
          R"(emit:status:{"code":"capture","kind":"failed","reason":"not found: window containing \"Diary\""})"}});
    cases.push_back({"a receiver's word",
                     failure("busy", "refused: busy"),
                     false,
                     {"fail.other"},
                     {"failed: busy (refused: busy)"},
                     {R"(emit:status:{"code":"busy","kind":"failed","reason":"refused: busy"})"}});
    for (Case& c : cases) {
        usage.clear();
        reports.clear();
        ASSERT_TRUE(
            start_casting(app, monitor_args(), c.by_tray ? StartedBy::Tray : StartedBy::Page)
                .has_value());
        // The marker must stand while the cast runs, so the words below can prove it is removed
        // first.
        ASSERT_TRUE(marker_exists());
        const std::size_t lines_before = log_lines().size();
        // Cleared again after the start so only the watcher's words remain.
        usage.clear();
        shell->clear();
        engine.finish(*app, std::move(c.result));
        // Words are counted after the marker is gone.
        EXPECT_EQ(usage, c.words) << c.name;
        auto lines = log_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()), c.lines)
            << c.name;
        EXPECT_EQ(shell->calls(), c.calls) << c.name;
        // One failure report per failure line, and none after a summary.
        EXPECT_EQ(reports.size(), c.lines.size()) << c.name;
    }
}

TEST_F(CastingFixture, AFailureReportAfterALostWindowCarriesNoTitle) {
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    engine.finish(*app, CastResult(unexpected(make_cast_error(
                            "capture", "not found: window containing \"Bank statement.pdf\""))));
    // The report's message has the window title cut, as in the log.
    EXPECT_EQ(reports, std::vector<std::string>{"capture: not found: window"});
}

// The lambdas below log each step against the marker, the count of failure lines, and whether a
// cast is still running.
TEST_F(CastingFixture, TheWatcherStepsComeInOrder) {
    // marker off, usage word, log line, failure report, "failed" to the page.
    std::vector<std::string> steps;
    auto failed_lines = [&] {
        int n = 0;
        for (const auto& line : log_lines()) {
            n += line.starts_with("failed: ") ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    // Hooks are replaced after the start, so its own words are not recorded.
    app->services.count_usage = [&](const std::string& word) {
        steps.push_back(word + (marker_exists() ? " with marker" : "") + " after " +
                        std::to_string(failed_lines()) + " lines");
    };
    app->services.maybe_report_failure = [&](const std::string& kind, const std::string&) {
        steps.push_back("report " + kind + " after " + std::to_string(failed_lines()) + " lines");
    };
    shell->on_emit = [&](std::string_view, const Json& payload) {
        steps.push_back("emit " + payload.value("kind", "") +
                        " running=" + (app->casting.running() ? "yes" : "no"));
    };
    engine.finish(*app, CastResult(unexpected(make_cast_error("encoder", "encoder broke"))));
    // on_emit captures locals by reference, so it is cleared before they go out of scope.
    shell->on_emit = nullptr;
    EXPECT_EQ(steps,
              (std::vector<std::string>{"fail.encoder after 0 lines",
                                        "report encoder after 1 lines", "emit failed running=no"}));
}

// clear_cast_slots empties only the slots still holding the given identity's objects. The stop
// flag was replaced with other_stop and survives. The switch slot still matched and is emptied.
// The identity names no code sender, so code_tx stays.
TEST_F(CastingFixture, TheWatcherClearsOnlyItsOwnCast) {
    ASSERT_TRUE(start_casting(app, monitor_args()).has_value());
    auto first = engine.last();
    // A later cast's slots stand in the state (as if the first had been replaced).
    CastIdentity stale{first->stop, first->slot, nullptr};
    auto other_stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(app->casting.stop_mutex);
        app->casting.stop = other_stop;
    }
    clear_cast_slots(*app, stale);
    EXPECT_EQ(app->casting.stop, other_stop);
    EXPECT_EQ(app->casting.switch_slot, nullptr);  // that one was still the first cast's
    {
        std::lock_guard lock(app->casting.code_mutex);
        EXPECT_NE(app->casting.code_tx, nullptr);
    }
    {
        std::lock_guard lock(app->casting.stop_mutex);
        // Puts the first cast's flag back so the real watcher, run by finish, recognises its own
        // cast.
        app->casting.stop = first->stop;
    }
    engine.finish(*app, CastResult(CastSummary{}));
}

// register_core_commands registers every core command and none of the service commands, which
// answer "Command … not found".
TEST_F(CastingFixture, CommandsThroughTheRouter) {
    CommandRouter router;
    register_core_commands(router, app);
    for (const char* name : kCoreCommandNames) {
        EXPECT_TRUE(router.has(name)) << name;
    }
    for (const char* name : kServiceCommandNames) {
        std::optional<CommandAnswer> answer;
        // The answer arrives through the callback; the assertion needs it to come before invoke
        // returns.
        router.invoke(name, Json::object(), [&](CommandAnswer a) { answer.emplace(std::move(a)); });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error(), std::string("Command ") + name + " not found");
    }
    auto call = [&](const char* name, const char* args) {
        std::optional<CommandAnswer> answer;
        router.invoke(name, Json::parse(args),
                      [&](CommandAnswer a) { answer.emplace(std::move(a)); });
        // Takes the answer for granted, so each command must answer synchronously.
        return std::move(*answer);
    };
    // A request that fails to parse never reaches the engine.
    EXPECT_EQ(call("start_cast", "{}").error(), "command start_cast missing required key args");
    EXPECT_TRUE(engine.casts.empty());
    // A successful start answers JSON null; the second identical start is refused because the
    // first still runs.
    EXPECT_EQ(call("start_cast",
                   R"({"args":{"id":"tv","ip":"127.0.0.1","port":9,"kind":"monitor","value":"0"}})")
                  .value(),
              Json(nullptr));
    EXPECT_EQ(call("start_cast",
                   R"({"args":{"id":"tv","ip":"127.0.0.1","port":9,"kind":"monitor","value":"0"}})")
                  .error(),
              "already casting");
    EXPECT_EQ(call("switch_source", R"({"kind":"window"})").error(),
              "command switch_source missing required key value");
    EXPECT_EQ(call("submit_code", R"({"code":null})").value(), Json(nullptr));
    EXPECT_EQ(call("submit_code", R"({"code":12})").error(),
              "invalid args `code` for command `submit_code`: invalid type: integer `12`, "
              "expected a string");
    EXPECT_EQ(call("stop_cast", "{}").value(), Json(nullptr));
    EXPECT_TRUE(engine.last()->stop->load());
    // stop_cast only sets the flag, so the test still has to end the cast.
    engine.finish(*app, CastResult(unexpected(make_cast_error("stopped", "stopped"))));
    EXPECT_EQ(call("get_settings", "{}").value().dump(), settings_to_json(Settings{}).dump());
    // fps accepts only 30 or 60, so 45 is refused with that text.
    EXPECT_EQ(call("set_settings", R"({"patch":{"fps":45}})").error(), "fps: 30 or 60");
    EXPECT_EQ(call("set_settings", R"({})").error(),
              "command set_settings missing required key patch");
    // A null patch is refused by the settings code, with a message other than the one for a
    // missing key.
    EXPECT_EQ(call("set_settings", R"({"patch":null})").error(), "settings must be an object");
    // A reset answers with the default settings, so fps is back to 30.
    EXPECT_EQ(call("reset_settings", "{}").value()["fps"], 30);
    EXPECT_EQ(call("autostart_set", R"({"on":"true"})").error(),
              "invalid args `on` for command `autostart_set`: invalid type: string \"true\", "
              "expected a boolean");
    EXPECT_EQ(call("forget_receiver", R"({"id":7})").error(),
              "invalid args `id` for command `forget_receiver`: invalid type: integer `7`, "
              "expected a string");
}

}  // namespace
}  // namespace tovimar::app
