/*
 * Tests the desktop's small commands and helpers, each against a fresh temporary folder tree and a
 * fake shell. The engine's hooks (program path, browse, encoder probe) are replaced by lambdas, so
 * no real system is asked. Answers are checked as JSON values or error texts, and side effects are
 * checked through files on disk and the log file. The xdg-open and locale tests change PATH and
 * locale variables for the whole process and put them back at the end.
 */
#include "app/core/desktop_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/core_commands.hpp"
#include "app/core/interface_language.hpp"
#include "app/core/open_external.hpp"
#include "app/core/receiver_commands.hpp"
#include "app/core/testing/fake_shell.hpp"
#include "core/link/known_receivers.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar::app {
namespace {

using ::tovimar::app::testing::FakeShell;
using ::tovimar::testing::TempFolder;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// record polling relies on before the stub has written anything.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets its own temporary root, the application folders laid out under it and a fake
// shell. log_text reads the log file in the logs folder, so it needs that folder to be set.
struct DesktopFixture : ::testing::Test {
    TempFolder root;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    AppHandle app = make_app_context(app_folders_under(root.path()), shell);

    std::string log_text() const { return read_file(*app->folders.logs / kLogFileName); }
};

// Each case compares the whole entry, so the header lines are pinned too. Backslashes are escaped
// twice: quoting turns /opt/back\slash into "/opt/back\\slash", and the entry value rules double
// each backslash again, giving four. A path holding % is not the first word: /bin/sh runs it
// through its fixed script, and % becomes %%.
TEST(AutostartEntry, QuotesThePathByTheDesktopEntryRules) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/tovimar-desktop", R"(Exec="/usr/bin/tovimar-desktop" --minimized)"},
        {"/home/ann/My Apps/tovimar", R"(Exec="/home/ann/My Apps/tovimar" --minimized)"},
        {"/opt/\"q\"/a`b$c", R"(Exec="/opt/\\"q\\"/a\\`b\\$c" --minimized)"},
        {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash" --minimized)"},
        // GLib refuses an entry whose first word holds "%%": the shell starts it.
        {"/opt/100%/t",
         R"(Exec=/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/opt/100%%/t" --minimized)"},
        {"/opt/Überträger/投屏", R"(Exec="/opt/Überträger/投屏" --minimized)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart_entry_text(c.program),
                  std::string("[Desktop Entry]\nType=Application\nName=Tovimar Desktop\n") +
                      c.exec + "\n")
            << c.program;
    }
}

TEST_F(DesktopFixture, AutostartOnOffAndItsLogLines) {
    CommandRouter router;
    // The program path holds a space, so the quoted Exec line is what gets written.
    app->engine.program_path = [] {
        return Result<std::filesystem::path, std::string>(std::filesystem::path("/opt/a b/t"));
    };
    register_core_commands(router, app);
    // Relies on the router answering before invoke returns, because the optional is dereferenced
    // right after.
    auto call = [&](const char* name, const char* args) {
        std::optional<CommandAnswer> answer;
        router.invoke(name, Json::parse(args),
                      [&](CommandAnswer a) { answer.emplace(std::move(a)); });
        return std::move(*answer);
    };
    // The entry is looked for under the config folder of the temporary root, where
    // app_folders_under puts it.
    const auto entry = root.path() / "config" / "autostart" / kAutostartEntryName;
    EXPECT_EQ(call("autostart_get", "{}").value(), false);
    EXPECT_EQ(call("autostart_set", R"({"on":true})").value(), Json(nullptr));
    EXPECT_EQ(call("autostart_get", "{}").value(), true);
    EXPECT_EQ(read_file(entry), autostart_entry_text("/opt/a b/t"));
    // No temporary file may be left beside the entry after a successful write.
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));
    EXPECT_EQ(call("autostart_set", R"({"on":false})").value(), Json(nullptr));
    EXPECT_EQ(call("autostart_set", R"({"on":false})").value(), Json(nullptr));
    EXPECT_EQ(call("autostart_get", "{}").value(), false);
    EXPECT_NE(log_text().find("autostart on\n"), std::string::npos);
    // Both offs are logged: nothing to remove still succeeds.
    const std::string log = log_text();
    // A first and a last position that differ prove the off line appears at least twice.
    EXPECT_NE(log.find("autostart off\n"), log.rfind("autostart off\n"));

    // A folder that cannot be written: the text, and no log line.
    std::filesystem::remove_all(entry.parent_path());
    // A regular file now stands where the autostart folder should be, so writing the entry fails.
    std::ofstream(entry.parent_path()) << "in the way";
    const std::string before = log_text();
    EXPECT_EQ(call("autostart_set", R"({"on":true})").error(), "could not write the startup entry");
    EXPECT_EQ(log_text(), before);
}

TEST_F(DesktopFixture, ForgetShare) {
    const auto token = *app->folders.app_data / kScreencastTokenName;
    // Missing: success, and the line.
    EXPECT_EQ(forget_share(*app).value(), Json(nullptr));
    std::filesystem::create_directories(token.parent_path());
    std::ofstream(token) << "t";
    EXPECT_EQ(forget_share(*app).value(), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(token));
    // Both calls logged one line each: the one with nothing to remove and the one that removed the
    // file. Only the length is compared, so any timestamp as wide as the sample's matches.
    EXPECT_EQ(log_text().size(),
              2 * std::string("1970-01-01 00:00:00Z forgot the shared screen or window\n").size());
    // A folder of that name is an error and stays.
    std::filesystem::create_directories(token);
    auto answer = forget_share(*app);
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    EXPECT_TRUE(std::filesystem::is_directory(token));
    // A context with no folders answers with the fixed no-home text.
    AppHandle homeless = make_app_context(AppFolders{}, shell);
    EXPECT_EQ(forget_share(*homeless).error(), kNoHomeFolderText);
}

// Builds a found receiver with a fixed port and open pairing unless told otherwise.
DiscoveredReceiver receiver(std::string id, std::string name, std::vector<std::string> addresses,
                            PairMode pair = PairMode::Open) {
    DiscoveredReceiver r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.addresses = std::move(addresses);
    r.port = 9870;
    r.pair = pair;
    return r;
}

TEST_F(DesktopFixture, DiscoverMapsSortsAndDrops) {
    std::vector<DiscoveredReceiver> found = {
        receiver("b", "bedroom", {"fe80::1", "192.168.1.7"}, PairMode::Pin),
        receiver("n", "Nowhere", {}),
        receiver("k", "Kitchen", {"2001:db8:0:0:0:0:0:1", "2001:db8::2"}, PairMode::Ask),
        receiver("l1", "Living", {"10.0.0.2"}),
        receiver("l2", "Living", {"10.0.0.3"}),
        receiver("s", "Study", {"fe80::1%lo", "2001:db8::5"}),
        receiver("h", "Hall", {"FE80::0:1%lo", "fe80::2%lo"}),
    };
    found[0].password_required = true;
    found[0].model = "TV 55";
    found[0].app = "2.1.0";
    std::chrono::milliseconds asked{0};
    app->engine.browse = [&](std::chrono::milliseconds timeout) {
        asked = timeout;
        return LinkResult<std::vector<DiscoveredReceiver>>(found);
    };
    auto answer = discover(*app);
    ASSERT_TRUE(answer.has_value());
    // discover asks the browse hook for three seconds.
    EXPECT_EQ(asked, std::chrono::milliseconds(3000));
    EXPECT_EQ(
        answer->dump(),
        R"([{"id":"h","name":"Hall","ip":"fe80::1%lo","port":9870,"pair":"open","password":false,"model":null,"app_version":null},)"
        R"({"id":"k","name":"Kitchen","ip":"2001:db8::1","port":9870,"pair":"ask","password":false,"model":null,"app_version":null},)"
        R"({"id":"l1","name":"Living","ip":"10.0.0.2","port":9870,"pair":"open","password":false,"model":null,"app_version":null},)"
        R"({"id":"l2","name":"Living","ip":"10.0.0.3","port":9870,"pair":"open","password":false,"model":null,"app_version":null},)"
        R"({"id":"s","name":"Study","ip":"2001:db8::5","port":9870,"pair":"open","password":false,"model":null,"app_version":null},)"
        R"({"id":"b","name":"bedroom","ip":"192.168.1.7","port":9870,"pair":"pin","password":true,"model":"TV 55","app_version":"2.1.0"}])");
    app->engine.browse = [](std::chrono::milliseconds) {
        return LinkResult<std::vector<DiscoveredReceiver>>(
            unexpected(LinkError(LinkError::Network{"the mDNS daemon is not running"})));
    };
    auto failed = discover(*app);
    ASSERT_FALSE(failed.has_value());
    // A browse failure becomes its text with the error kind in front.
    EXPECT_EQ(failed.error(), "network error: the mDNS daemon is not running");
}

TEST_F(DesktopFixture, PairedReceiversAndForgetting) {
    // The store is loaded before the data folder exists, and the folder is made before
    // remember_receiver writes.
    KnownReceivers store = load_known_receivers(*app->folders.app_data);
    std::filesystem::create_directories(*app->folders.app_data);
    Fingerprint fp{};
    ASSERT_TRUE(remember_receiver(store, "tv", fp, "Living room").has_value());
    auto listed = list_paired(*app);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], "tv");
    // The id key must come first in each listed object.
    EXPECT_EQ((*listed)[0].begin().key(), "id");
    EXPECT_EQ(forget_receiver(*app, "not-stored").value(), Json(nullptr));
    // An id holding a line break matches nothing and still succeeds. It is logged with the break
    // written as backslash-n, so it cannot start a second log line.
    EXPECT_EQ(forget_receiver(*app, "tv\nforged").value(), Json(nullptr));
    EXPECT_EQ(list_paired(*app)->size(), 1u);
    EXPECT_EQ(forget_receiver(*app, "tv").value(), Json(nullptr));
    EXPECT_TRUE(list_paired(*app)->empty());
    const std::string log = log_text();
    EXPECT_NE(log.find("Z forgot receiver not-stored\n"), std::string::npos);
    EXPECT_NE(log.find("Z forgot receiver tv\\nforged\n"), std::string::npos);
    AppHandle homeless = make_app_context(AppFolders{}, shell);
    EXPECT_EQ(list_paired(*homeless).error(), kNoHomeFolderText);
    EXPECT_EQ(forget_receiver(*homeless, "tv").error(), kNoHomeFolderText);
}

// Four threads ask at once and each must get the same names in the fixed order. Later calls must
// not probe again.
TEST_F(DesktopFixture, EncodersAreProbedOnce) {
    int probes = 0;
    app->engine.probe_encoders = [&] {
        ++probes;
        return std::vector<Backend>{Backend::Nvenc, Backend::X264};
    };
    std::vector<std::thread> callers;
    std::vector<std::vector<std::string>> answers(4);
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] { answers[i] = usable_encoders(*app); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& answer : answers) {
        EXPECT_EQ(answer, (std::vector<std::string>{"nvenc", "x264"}));
    }
    const int after_first = probes;
    EXPECT_EQ(usable_encoders(*app), (std::vector<std::string>{"nvenc", "x264"}));
    EXPECT_EQ(probes, after_first);

    AppHandle failing = make_app_context(AppFolders{}, shell);
    // A probe that throws gives an empty list instead of an exception.
    failing->engine.probe_encoders = []() -> std::vector<Backend> {
        throw std::runtime_error("probe");
    };
    EXPECT_TRUE(usable_encoders(*failing).empty());
}

// A stub xdg-open, put first on PATH, appends its argument count and first argument to a record
// file. It also notes whether descriptor 200 is open inside it.
TEST(ShellOpen, HandsTheTargetToXdgOpenAsOneArgument) {
    TempFolder bin;
    const auto record = bin.path() / "opened.txt";
    const auto stub = bin.path() / "xdg-open";
    // A descriptor of ours without close-on-exec must not reach the handler.
    const int ours = ::dup2(::open("/dev/null", O_RDONLY), 200);
    ASSERT_EQ(ours, 200);
    std::ofstream(stub) << "#!/bin/sh\n[ -e /proc/$$/fd/200 ] && echo inherited >> '"
                        << record.string() << "'\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '"
                        << record.string() << "'\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    // Shell metacharacters, spaces and an ampersand must all arrive as one argument, untouched.
    const std::string target = "https://code.example/r?q=1&x=$(touch /tmp/no) ;a b";
    EXPECT_TRUE(shell_open(target).has_value());
    EXPECT_TRUE(shell_open("/home/ann/logs folder").has_value());
    // A target such as --help, which xdg-open would read as an option, is refused.
    auto refused = shell_open("--help");
    ASSERT_FALSE(refused.has_value());
    // Both handlers have written their line (a limit only for a broken stub).
    auto lines_written = [&] {
        const std::string text = read_file(record);
        return std::count(text.begin(), text.end(), '\n');
    };
    // The handlers may still be running after shell_open returns. So the record is polled every 10
    // ms, up to 3000 times (30 seconds), until two lines are there.
    for (int i = 0; i < 3000 && lines_written() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("PATH", "/nonexistent", 1);
    // With no xdg-open on PATH, the failure comes back at once, carrying the system's text for a
    // missing file.
    auto missing = shell_open("https://a.example");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    const std::string opened = read_file(record);
    // The leading 1| shows that exactly one argument arrived.
    EXPECT_NE(opened.find("1|" + target + "\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1|/home/ann/logs folder\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("inherited"), std::string::npos) << opened;
    ::close(ours);
}

TEST(InterfaceLanguage, FirstNonEmptyLocaleVariable) {
    const struct {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool chinese;
    } cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", true}, {"", "zh_TW", "en_US", true},
        {"C", "zh_CN", "zh_CN", false},          {nullptr, nullptr, nullptr, false},
        {nullptr, "en_GB", "zh_CN", false},      {nullptr, nullptr, "ZH_cn", false},
    };
    auto set = [](const char* name, const char* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        EXPECT_EQ(desktop_language_is_chinese(), c.chinese);
        // auto follows the desktop, while en and zh hold whatever the variables say.
        EXPECT_EQ(tray_language("auto"), c.chinese ? TrayLanguage::Chinese : TrayLanguage::English);
        EXPECT_EQ(tray_language("en"), TrayLanguage::English);
        EXPECT_EQ(tray_language("zh"), TrayLanguage::Chinese);
    }
    set("LC_ALL", nullptr);
    set("LC_MESSAGES", nullptr);
    set("LANG", nullptr);
}

}  // namespace
}  // namespace tovimar::app
