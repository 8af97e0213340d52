// Receiver records from DNS-SD answers, and the browse loop, without any mDNS daemon; and the error
// a sender gets when the machine has no mDNS daemon to ask (no system bus, or one without it).
#include "core/link/discovery.hpp"

#include <avahi-common/error.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/link/avahi_browser.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Only the TXT entries vary between cases. Fallback cases therefore expect "Living Room" as the
// name and the full name as the id.
ServiceAnswer answer_with_txt(std::vector<std::string> txt) {
    ServiceAnswer answer;
    answer.instance_label = "Living Room";
    answer.full_name = "Living Room._tovimar._tcp.local.";
    answer.addresses = {"192.168.1.20", "fe80::1%eth0"};
    answer.port = 47600;
    answer.txt = std::move(txt);
    return answer;
}

// An expected nullopt means clean_txt_value reports the key as absent.
struct CleanCase {
    const char* what;
    std::vector<std::string> txt;
    std::optional<std::string> expected;
};

class CleanTxtValueTest : public testing::TestWithParam<CleanCase> {};

// Every case reads the key "model" from the fixed base answer.
TEST_P(CleanTxtValueTest, CleansModel) {
    const CleanCase& c = GetParam();
    EXPECT_EQ(clean_txt_value(answer_with_txt(c.txt), "model"), c.expected) << c.what;
}

// These lengths go with the 40-character limit kCleanTxtMaxChars: 50 letters are expected back as
// 40.
const std::string k50Letters(50, 'M');
const std::string k40Letters(40, 'M');
// "电视" repeated: three bytes per character.
std::string chinese(int characters) {
    // chinese(45) is 135 bytes, and a cut to 40 characters leaves 120 bytes. This shows the limit
    // counts characters, not bytes.
    std::string out;
    for (int i = 0; i < characters; ++i) {
        out += (i % 2 == 0) ? "\xE7\x94\xB5" : "\xE8\xA7\x86";
    }
    return out;
}

// Absent, empty and bare keys all give nullopt. In the "do not count" case, 10 dropped control
// bytes plus 50 letters still give 40 letters, so dropping happens before the cut. The overlong
// case expects one replacement character for each of its two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanTxtValueTest,
    testing::Values(
        CleanCase{"absent key", {"id=a"}, std::nullopt},
        CleanCase{"empty value", {"model="}, std::nullopt},
        CleanCase{"bare key", {"model"}, std::nullopt},
        CleanCase{"plain", {"model=Bravia X90"}, "Bravia X90"},
        CleanCase{"50 letters cut to 40", {"model=" + k50Letters}, k40Letters},
        CleanCase{"40 characters of three bytes each", {"model=" + chinese(45)}, chinese(40)},
        CleanCase{
            "only control characters and blanks", {"model= \x01\x02\t\x7f\x1f "}, std::nullopt},
        CleanCase{
            "only control characters and inner blanks", {"model=\x01 \x02 \x1f"}, std::nullopt},
        CleanCase{"control, blank, letter keeps the blank", {"model=\x01 a"}, " a"},
        CleanCase{"blanks trimmed at both ends", {"model=  Shield \t\n"}, "Shield"},
        CleanCase{"Unicode blanks trimmed", {"model=\xC2\xA0\xE3\x80\x80TV\xE2\x80\xAF"}, "TV"},
        CleanCase{"C1 controls dropped inside", {"model=T\xC2\x80V\xC2\x9F"}, "TV"},
        CleanCase{"controls inside dropped", {"model=Bra\x07via\x1b"}, "Bravia"},
        CleanCase{"dropped characters do not count toward 40",
                  {"model=" + std::string(10, '\x01') + k50Letters},
                  k40Letters},
        CleanCase{"bytes that are not UTF-8 become U+FFFD",
                  {"model=A\xFF"
                   "B"},
                  "A\xEF\xBF\xBD"
                  "B"},
        CleanCase{"overlong form is not UTF-8", {"model=\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        CleanCase{"first of two keys counts", {"model=One", "model=Two"}, "One"},
        CleanCase{"key matched without regard to case", {"MODEL=Big"}, "Big"},
        // Shown on one line with the address: an override would turn the whole line around.
        CleanCase{"right-to-left override dropped",
                  {"model=\xE2\x80\xAE"
                   "02.1.861.291 ledom"},
                  "02.1.861.291 ledom"},
        CleanCase{"isolates and embeddings dropped",
                  {"model=a\xE2\x81\xA6"
                   "b\xE2\x80\xAA"
                   "c\xE2\x81\xA9"},
                  "abc"},
        CleanCase{"override, blank, letter keeps the blank", {"model=\xE2\x80\xAE a"}, " a"},
        CleanCase{"only zero-width and filler characters",
                  {"model=\xE2\x80\x8B \xE3\x85\xA4\xEF\xBB\xBF"},
                  std::nullopt}));

// One receiver_from_answer case: the TXT entries and the expected id, name, pair mode and password
// flag.
struct RecordCase {
    const char* what;
    std::vector<std::string> txt;
    std::string id;
    std::string name;
    PairMode pair;
    bool password_required;
};

class ReceiverFromAnswerTest : public testing::TestWithParam<RecordCase> {};

// Besides the TXT-derived fields, this checks that addresses and port are copied from the answer
// unchanged.
TEST_P(ReceiverFromAnswerTest, ReadsTxt) {
    const RecordCase& c = GetParam();
    const ServiceAnswer answer = answer_with_txt(c.txt);
    const DiscoveredReceiver receiver = receiver_from_answer(answer);
    EXPECT_EQ(receiver.id, c.id) << c.what;
    EXPECT_EQ(receiver.name, c.name) << c.what;
    EXPECT_EQ(receiver.pair, c.pair) << c.what;
    EXPECT_EQ(receiver.password_required, c.password_required) << c.what;
    EXPECT_EQ(receiver.addresses, answer.addresses) << c.what;
    EXPECT_EQ(receiver.port, answer.port) << c.what;
}

// The name limit here is 64 characters, unlike the 40 for model. The id is kept raw and untrimmed,
// while the name is trimmed. An empty id stays, but an empty name falls back to the label.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverFromAnswerTest,
    testing::Values(
        RecordCase{"all keys",
                   {"id=tv-1", "name=Den", "pair=pin", "pw=1"},
                   "tv-1",
                   "Den",
                   PairMode::Pin,
                   true},
        RecordCase{"no id and no name: full name and label",
                   {},
                   "Living Room._tovimar._tcp.local.",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"empty id is kept, an empty name falls back to the label",
                   {"id=", "name="},
                   "",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"id not trimmed, name trimmed",
                   {"id= a ", "name=\tb "},
                   " a ",
                   "b",
                   PairMode::Open,
                   false},
        RecordCase{"name without its right-to-left override and controls",
                   {"id=x", "name=TV-\xE2\x80\xAEnehctik\x1b[0m"},
                   "x",
                   "TV-nehctik[0m",
                   PairMode::Open,
                   false},
        RecordCase{"name of nothing but controls and blanks falls back to the label",
                   {"id=x", "name= \x01\xE2\x81\xA6 "},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"name of nothing but characters that show nothing falls back to the label",
                   {"id=x",
                    "name=\xE2\x80\x8B\xEF\xBB\xBF \xE2\x81\xA0\xE1\x85\x9F\xE1\x85\xA0"
                    "\xE3\x85\xA4\xEF\xBE\xA0\xF3\xA0\x80\x81\xF3\xA0\x81\xBF"},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"blanks left beside dropped characters trimmed",
                   {"id=x", "name=\xE2\x80\xAE Kitchen \x07"},
                   "x",
                   "Kitchen",
                   PairMode::Open,
                   false},
        RecordCase{"name of 70 letters cut to 64",
                   {"id=x", "name=" + std::string(70, 'n')},
                   "x",
                   std::string(64, 'n'),
                   PairMode::Open,
                   false},
        RecordCase{"ask", {"id=x", "pair=ask"}, "x", "Living Room", PairMode::Ask, false},
        RecordCase{"pair in capitals is open",
                   {"id=x", "pair=PIN"},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"pair with a trailing blank is open",
                   {"id=x", "pair=pin "},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"unknown pair is open",
                   {"id=x", "pair=code"},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"pw true needs no password",
                   {"id=x", "pw=true"},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{"pw 01 needs no password",
                   {"id=x", "pw=01"},
                   "x",
                   "Living Room",
                   PairMode::Open,
                   false},
        RecordCase{
            "bare pw needs no password", {"id=x", "pw"}, "x", "Living Room", PairMode::Open, false},
        RecordCase{"keys match without regard to case",
                   {"ID=x", "Name=Den", "PAIR=ask", "Pw=1"},
                   "x",
                   "Den",
                   PairMode::Ask,
                   true}));

// The label is taken whole rather than split at its first dot, and the id is still the full name.
TEST(ReceiverFromAnswer, LabelWithADotIsKeptWhole) {
    ServiceAnswer answer = answer_with_txt({});
    answer.instance_label = "Mr. Smith's TV";
    answer.full_name = "Mr. Smith's TV._tovimar._tcp.local.";
    EXPECT_EQ(receiver_from_answer(answer).name, "Mr. Smith's TV");
    EXPECT_EQ(receiver_from_answer(answer).id, "Mr. Smith's TV._tovimar._tcp.local.");
}

// The label gets the same 64-character cut as a name: "VT " is 3 characters plus 61 'L's, which
// makes 64.
TEST(ReceiverFromAnswer, LabelIsCleanedLikeAName) {
    ServiceAnswer answer = answer_with_txt({"id=x"});
    answer.instance_label = "\xE2\x80\xAEVT\x07 " + std::string(80, 'L');
    EXPECT_EQ(receiver_from_answer(answer).name, "VT " + std::string(61, 'L'));
    answer.instance_label = "\xE2\x80\xAE";
    EXPECT_EQ(receiver_from_answer(answer).name, "");
    // Neither the name nor the label shows anything: no name (the page says "Unnamed").
    answer.txt = {"id=x", "name=\xE2\x80\x8B"};
    answer.instance_label = "\xE3\x85\xA4 \xEF\xBB\xBF";
    EXPECT_EQ(receiver_from_answer(answer).name, "");
}

// The model is trimmed, and the leading control character of app is dropped. An absent app key
// gives nullopt.
TEST(ReceiverFromAnswer, ModelAndAppAreCleaned) {
    const DiscoveredReceiver receiver =
        receiver_from_answer(answer_with_txt({"id=x", "model= Bravia ",
                                              "app=\x01"
                                              "2.4.1"}));
    EXPECT_EQ(receiver.model, "Bravia");
    EXPECT_EQ(receiver.app, "2.4.1");
    EXPECT_EQ(receiver_from_answer(answer_with_txt({"id=x"})).app, std::nullopt);
}

// Each enumerator maps to its own name text.
TEST(PairModeName, IsTheVariantName) {
    EXPECT_EQ(pair_mode_name(PairMode::Open), "Open");
    EXPECT_EQ(pair_mode_name(PairMode::Ask), "Ask");
    EXPECT_EQ(pair_mode_name(PairMode::Pin), "Pin");
}

// A browser that hands over a fixed list of answers, then either stays silent until the deadline or
// reports that it stopped.
class ScriptedBrowser : public ServiceBrowser {
  public:
    ScriptedBrowser(std::deque<ServiceAnswer> answers, bool stops)
        : answers_(std::move(answers)), stops_(stops) {}
    // Queued answers come back at once whatever the deadline. When the queue is empty, a
    // non-stopping browser sleeps to the deadline, which browse_receivers reads as an ended slice.
    // A stopping browser returns nullopt at once, before the slice ends, which reads as the
    // browser having finished.
    std::optional<ServiceAnswer> next_answer(
        std::chrono::steady_clock::time_point deadline) override {
        if (!answers_.empty()) {
            ServiceAnswer next = std::move(answers_.front());
            answers_.pop_front();
            return next;
        }
        if (!stops_) {
            std::this_thread::sleep_until(deadline);
        }
        return std::nullopt;
    }

  private:
    std::deque<ServiceAnswer> answers_;
    bool stops_;
};

// The lambda captures a copy of the answers, so each call of the factory builds a fresh browser
// with the full list. It also checks the requested type equals kReceiverServiceType.
ServiceBrowserFactory scripted(std::deque<ServiceAnswer> answers, bool stops = false) {
    return [answers, stops](
               const std::string& type) -> Result<std::unique_ptr<ServiceBrowser>, std::string> {
        EXPECT_EQ(type, "_tovimar._tcp.local.");
        return std::unique_ptr<ServiceBrowser>(new ScriptedBrowser(answers, stops));
    };
}

// These answers carry no addresses and share port 7000; only label, id and name differ.
ServiceAnswer answer_for(const std::string& label, const std::string& id, const std::string& name) {
    ServiceAnswer answer;
    answer.instance_label = label;
    answer.full_name = label + "._tovimar._tcp.local.";
    answer.port = 7000;
    answer.txt = {"id=" + id, "name=" + name};
    return answer;
}

// Trace: tv-1 "first" and tv-2 arrive, then tv-1 "second" erases the first tv-1 and is appended,
// then tv-3 arrives. The result is [tv-2 kitchen, tv-1 second, tv-3 den].
TEST(BrowseReceivers, KeepsTheNewestAnswerPerIdInTheOrderOfLastAnswers) {
    const auto result = browse_receivers(
        50ms, scripted({answer_for("a", "tv-1", "first"), answer_for("b", "tv-2", "kitchen"),
                        answer_for("c", "tv-1", "second"), answer_for("d", "tv-3", "den")}));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0].name, "kitchen");
    EXPECT_EQ((*result)[1].id, "tv-1");
    EXPECT_EQ((*result)[1].name, "second");
    EXPECT_EQ((*result)[2].name, "den");
}

// The two empty ids compare equal, so the second answer replaces the first.
TEST(BrowseReceivers, EmptyIdIsAnIdLikeAnyOther) {
    const auto result =
        browse_receivers(20ms, scripted({answer_for("a", "", "one"), answer_for("b", "", "two")}));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].name, "two");
}

// The browser answers once and then sleeps to each deadline, so the elapsed time reaches the full
// 150 ms.
TEST(BrowseReceivers, ListensForTheWholeTimeout) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = browse_receivers(150ms, scripted({answer_for("a", "tv-1", "one")}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1u);
}

// A browse that the program's end interrupts (Quit during a tray start's browse): it ends soon
// after the stop with what it found, although the browser stays silent for the whole timeout.
TEST(BrowseReceivers, AStopEndsTheBrowseWithWhatItFound) {
    // The flag turns true after about 50 ms. Only the 100 ms slices let the 10-minute browse see
    // it and return.
    std::atomic<bool> stop{false};
    auto stopping = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    const auto result = browse_receivers(10min, scripted({answer_for("a", "tv-1", "one")}),
                                         [&] { return stop.load(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1u);
    // A stop that never comes changes nothing: the whole time is listened.
    const auto started = std::chrono::steady_clock::now();
    // A predicate that is always false still splits the wait into slices of at most 100 ms, but
    // the browse lasts the whole 250 ms.
    const auto whole = browse_receivers(250ms, scripted({}), [] { return false; });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    ASSERT_TRUE(whole.has_value());
}

TEST(BrowseReceivers, KeepsWhatItHasWhenTheBrowserStops) {
    // After one answer, the stopping browser returns nullopt at once, so the loop ends well before
    // 10 s with one record.
    const auto result = browse_receivers(10s, scripted({answer_for("a", "tv-1", "one")}, true));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1u);
}

// The factory's text appears unchanged in the Network error, and link_error_message puts "network
// error: " in front of it.
TEST(BrowseReceivers, BrowserThatCannotStartIsANetworkError) {
    const ServiceBrowserFactory failing =
        [](const std::string&) -> Result<std::unique_ptr<ServiceBrowser>, std::string> {
        return unexpected(std::string("the mDNS service (avahi-daemon) is not running"));
    };
    const auto result = browse_receivers(1s, failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              LinkError(LinkError::Network{"the mDNS service (avahi-daemon) is not running"}));
    EXPECT_EQ(link_error_message(result.error()),
              "network error: the mDNS service (avahi-daemon) is not running");
}

// A folder of the test's own, removed with everything in it when the object goes.
class TestFolder {
  public:
    // The process id and the test name make the folder unique across parallel runs and tests.
    TestFolder() {
        path_ = std::filesystem::temp_directory_path() /
                ("tovimar-nobus-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_);
    }
    // The error_code overload stops a failed removal from throwing out of the destructor.
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points the system D-Bus at `address` for the life of the object.
class SystemBusAt {
  public:
    // Any earlier value is saved so the destructor can restore it; setenv's last argument 1
    // overwrites an existing value.
    explicit SystemBusAt(const std::string& address) {
        if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS"); old != nullptr) {
            old_ = old;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    // If the variable was unset before, it is removed again rather than left set to an empty
    // value.
    ~SystemBusAt() {
        if (old_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    SystemBusAt(const SystemBusAt&) = delete;
    SystemBusAt& operator=(const SystemBusAt&) = delete;

  private:
    std::optional<std::string> old_;
};

// A system bus of the test's own, with nobody on it (no avahi-daemon), while the object lives.
class EmptySystemBus {
  public:
    // Writes a system-type bus configuration that listens on a socket inside the folder and allows
    // any send and ownership. It then runs dbus-daemon in the foreground with no pid file.
    explicit EmptySystemBus(const std::filesystem::path& folder) : socket_(folder / "system-bus") {
        const std::filesystem::path config = folder / "system-bus.conf";
        std::ofstream(config) << "<busconfig><type>system</type>"
                                 "<listen>unix:path="
                              << socket_.string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string config_argument = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_argument.c_str(),
                              "--nofork",    "--nopidfile",
                              "--nosyslog",  nullptr};
        // posix_spawnp searches PATH. On failure pid_ stays 0, so up() is false and the destructor
        // signals nothing.
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            pid_ = 0;
            return;
        }
        // Waits up to 400 × 25 ms = 10 s for the daemon to create its socket.
        for (int i = 0; i < 400 && !std::filesystem::exists(socket_); ++i) {
            std::this_thread::sleep_for(25ms);
        }
    }
    ~EmptySystemBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    EmptySystemBus(const EmptySystemBus&) = delete;
    EmptySystemBus& operator=(const EmptySystemBus&) = delete;

    // Both the spawned process and its socket must exist for the bus to count as up.
    bool up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_.string(); }

  private:
    std::filesystem::path socket_;
    pid_t pid_ = 0;
};

// A machine without avahi-daemon: whether its system bus is missing too or runs without the
// daemon, discovery says which service is not running, as a network error.
TEST(BrowseReceivers, NoDaemonIsANetworkErrorNamingTheService) {
    TestFolder folder;
    EmptySystemBus empty(folder.path());
    ASSERT_TRUE(empty.up()) << "dbus-daemon did not start";
    // The first address points at a socket that is never created; the second is the live bus with
    // no avahi-daemon on it.
    const std::pair<const char*, std::string> cases[] = {
        {"no system bus", "unix:path=" + (folder.path() / "none").string()},
        {"a system bus without avahi-daemon", empty.address()},
    };
    for (const auto& [what, address] : cases) {
        SCOPED_TRACE(what);
        // The override is scoped to one iteration, so the old address is restored before the next
        // case.
        SystemBusAt bus(address);
        // The default Avahi overload must fail when the browser starts, rather than return an
        // empty list after 3 s.
        const auto result = browse_receivers(3s);
        ASSERT_FALSE(result.has_value());
        const auto* network = result.error().as<LinkError::Network>();
        ASSERT_NE(network, nullptr) << link_error_message(result.error());
        EXPECT_EQ(link_error_message(result.error()),
                  "network error: the mDNS service (avahi-daemon) is not running");
    }
}

// Only the absent daemon is told in words of ours; Avahi's other texts read as Avahi has them.
TEST(AvahiErrorText, OnlyTheAbsentDaemonIsToldAnew) {
    // Only AVAHI_ERR_NO_DAEMON gets new words; every other code keeps Avahi's own text.
    const std::pair<int, std::string_view> cases[] = {
        {AVAHI_ERR_NO_DAEMON, "the mDNS service (avahi-daemon) is not running"},
        {AVAHI_ERR_NO_MEMORY, "Memory exhausted"},
        {AVAHI_ERR_ACCESS_DENIED, "Access denied"},
        {AVAHI_ERR_DISCONNECTED, "Daemon connection failed"},
        {AVAHI_ERR_DBUS_ERROR, "An unexpected D-Bus error occurred"},
        {AVAHI_ERR_INVALID_SERVICE_TYPE, "Invalid service type"},
    };
    for (const auto& [error, text] : cases) {
        // The error code is streamed so a failing case shows which one it was.
        EXPECT_EQ(avahi_error_text(error), text) << error;
    }
}

}  // namespace
}  // namespace tovimar
