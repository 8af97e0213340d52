// Discovery against real mDNS traffic: receivers announced through Avahi in a second network
// namespace, found by the sender's own Avahi daemon across a veth pair.
//
// These tests run only inside the private network that scripts/stages/40-discovery-netns.sh builds
// (nothing here may send multicast on a real network). That stage sets:
//   DBUS_SYSTEM_BUS_ADDRESS            the sender namespace's system bus, with its avahi-daemon
//   TOVIMAR_NETNS_RECEIVER_EXEC        runs its arguments in the receiver namespace
//   TOVIMAR_NETNS_RECEIVER_ADDRESS     the receiver side's IPv4 address
// Without them every test here is skipped with a message saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link/discovery.hpp"

extern char** environ;

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Long enough for the receiver daemon to probe its name and announce it.
constexpr auto kAnnounceWait = 15s;
// How long a test waits for the receivers it withdrew to leave the sender's cache.
constexpr auto kWithdrawWait = 10s;
// A browse in the tests that need not keep the product's own 3 s.
constexpr auto kShortBrowse = 2000ms;

const char* environment(const char* name) {
    const char* value = getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

// One tovimar-announce process in the receiver namespace, ended by its process id on destruction.
class AnnouncerProcess {
  public:
    // Starts the announcer and waits for its "announced" line; nullptr (with a test failure) when
    // it does not come.
    static std::unique_ptr<AnnouncerProcess> start(const std::vector<std::string>& options) {
        std::vector<std::string> command = {environment("TOVIMAR_NETNS_RECEIVER_EXEC"),
                                            TOVIMAR_ANNOUNCE_PATH};
        command.insert(command.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& part : command) {
            argv.push_back(part.data());
        }
        argv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            ADD_FAILURE() << "could not start " << argv[0];
            return nullptr;
        }
        auto process = std::unique_ptr<AnnouncerProcess>(new AnnouncerProcess(pid, out[0]));
        if (!process->wait_for_line("announced ", kAnnounceWait)) {
            ADD_FAILURE() << "the announcer did not confirm: " << process->output_;
            return nullptr;
        }
        return process;
    }

    ~AnnouncerProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(output_fd_);
    }

  private:
    AnnouncerProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}

    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(prefix) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd readable = {output_fd_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[256];
            const ssize_t got = read(output_fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return false;  // the announcer ended
            }
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    pid_t pid_;
    int output_fd_;
    std::string output_;
};

const DiscoveredReceiver* find_by_id(const std::vector<DiscoveredReceiver>& list,
                                     const std::string& id) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const DiscoveredReceiver& r) { return r.id == id; });
    return it == list.end() ? nullptr : &*it;
}

class DiscoveryNetnsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (environment("TOVIMAR_NETNS_RECEIVER_EXEC") == nullptr ||
            environment("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the private network of scripts/stages/40-discovery-netns.sh "
                            "(TOVIMAR_NETNS_RECEIVER_EXEC and DBUS_SYSTEM_BUS_ADDRESS are not set)";
        }
        const char* address = environment("TOVIMAR_NETNS_RECEIVER_ADDRESS");
        receiver_address_ = address != nullptr ? address : "";
    }

    // Withdraws this test's receivers and waits until the sender no longer sees them, so that the
    // next test starts from a quiet network.
    void TearDown() override {
        announcers_.clear();
        if (ids_.empty()) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kWithdrawWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto seen = browse_receivers(300ms);
            if (seen && std::none_of(ids_.begin(), ids_.end(), [&](const std::string& id) {
                    return find_by_id(*seen, id) != nullptr;
                })) {
                return;
            }
        }
        ADD_FAILURE() << "withdrawn receivers were still seen after " << kWithdrawWait.count()
                      << " s";
    }

    // A text unique to this test run, for ids and instance labels.
    std::string unique(const std::string& what) {
        return what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
    }

    // Announces a receiver; `id_for_cleanup` is what the sender will see as its id.
    void announce(const std::vector<std::string>& options, const std::string& id_for_cleanup) {
        ids_.push_back(id_for_cleanup);
        auto process = AnnouncerProcess::start(options);
        ASSERT_NE(process, nullptr);
        announcers_.push_back(std::move(process));
    }

    std::string receiver_address_;
    std::vector<std::string> ids_;
    std::vector<std::unique_ptr<AnnouncerProcess>> announcers_;
    int counter_ = 0;
};

TEST_F(DiscoveryNetnsTest, TwoReceiversAreFoundWithAddressesPortsAndFields) {
    const std::string den = unique("den");
    const std::string kitchen = unique("kitchen");
    ASSERT_NO_FATAL_FAILURE(
        announce({"--instance", "Den " + den, "--port", "47001", "--id", den, "--name", "Den TV",
                  "--pair", "pin", "--pw", "1", "--model", "Bravia X90", "--app", "2.4.1"},
                 den));
    ASSERT_NO_FATAL_FAILURE(announce({"--instance", "Kitchen " + kitchen, "--port", "47002", "--id",
                                      kitchen, "--name", "Kitchen", "--pair", "ask"},
                                     kitchen));

    // The product's own browse time: the user sees both receivers within it.
    const auto result = browse_receivers(kReceiverBrowseTime);
    ASSERT_TRUE(result.has_value()) << link_error_message(result.error());

    const DiscoveredReceiver* first = find_by_id(*result, den);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "Den TV");
    EXPECT_EQ(first->port, 47001);
    EXPECT_EQ(first->pair, PairMode::Pin);
    EXPECT_TRUE(first->password_required);
    EXPECT_EQ(first->model, "Bravia X90");
    EXPECT_EQ(first->app, "2.4.1");

    const DiscoveredReceiver* second = find_by_id(*result, kitchen);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->name, "Kitchen");
    EXPECT_EQ(second->port, 47002);
    EXPECT_EQ(second->pair, PairMode::Ask);
    EXPECT_FALSE(second->password_required);
    EXPECT_EQ(second->model, std::nullopt);
    EXPECT_EQ(second->app, std::nullopt);

    for (const DiscoveredReceiver* receiver : {first, second}) {
        if (!receiver_address_.empty()) {
            EXPECT_NE(std::find(receiver->addresses.begin(), receiver->addresses.end(),
                                receiver_address_),
                      receiver->addresses.end())
                << "IPv4 address missing for " << receiver->id;
        }
        for (const std::string& address : receiver->addresses) {
            if (address.starts_with("fe80:")) {
                EXPECT_NE(address.find('%'), std::string::npos)
                    << address << " lacks its interface";
            }
        }
    }
}

TEST_F(DiscoveryNetnsTest, SameIdTwiceGivesOneRecordWithTheLaterName) {
    const std::string id = unique("twice");
    ASSERT_NO_FATAL_FAILURE(announce(
        {"--instance", "Earlier " + id, "--port", "47003", "--id", id, "--name", "earlier"}, id));
    // Let the sender's daemon know the first one before the browse starts, so that the second is
    // the later answer.
    const auto seen_deadline = std::chrono::steady_clock::now() + kAnnounceWait;
    while (std::chrono::steady_clock::now() < seen_deadline) {
        const auto seen = browse_receivers(300ms);
        if (seen && find_by_id(*seen, id) != nullptr) {
            break;
        }
    }

    auto browse = std::async(std::launch::async, [] { return browse_receivers(5000ms); });
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(announce(
        {"--instance", "Later " + id, "--port", "47004", "--id", id, "--name", "later"}, id));

    const auto result = browse.get();
    ASSERT_TRUE(result.has_value()) << link_error_message(result.error());
    EXPECT_EQ(std::count_if(result->begin(), result->end(),
                            [&](const DiscoveredReceiver& r) { return r.id == id; }),
              1);
    const DiscoveredReceiver* receiver = find_by_id(*result, id);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->name, "later");
    EXPECT_EQ(receiver->port, 47004);
}

TEST_F(DiscoveryNetnsTest, ServiceWithoutIdAndNameTakesFullNameAndLabel) {
    const std::string label = "Bare " + unique("label");
    const std::string full_name = label + "._tovimar._tcp.local.";
    ASSERT_NO_FATAL_FAILURE(announce({"--instance", label, "--port", "47005"}, full_name));

    const auto result = browse_receivers(kShortBrowse);
    ASSERT_TRUE(result.has_value()) << link_error_message(result.error());
    const DiscoveredReceiver* receiver = find_by_id(*result, full_name);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->name, label);
    EXPECT_EQ(receiver->pair, PairMode::Open);
    EXPECT_FALSE(receiver->password_required);
}

TEST_F(DiscoveryNetnsTest, TxtValuesAreReadAsTheRulesSay) {
    struct Case {
        const char* what;
        std::vector<std::string> txt_options;
        PairMode pair;
        bool password_required;
        std::optional<std::string> model;
    };
    const std::vector<Case> cases = {
        {"pair in capitals", {"--pair", "PIN"}, PairMode::Open, false, std::nullopt},
        {"pair with a trailing blank", {"--pair", "pin "}, PairMode::Open, false, std::nullopt},
        {"pw true", {"--pw", "true"}, PairMode::Open, false, std::nullopt},
        {"pw 01", {"--pw", "01"}, PairMode::Open, false, std::nullopt},
        {"50-letter model",
         {"--model", std::string(50, 'Q')},
         PairMode::Open,
         false,
         std::string(40, 'Q')},
        {"model of control characters and blanks",
         {"--model", " \x01\x02 \x1f\t"},
         PairMode::Open,
         false,
         std::nullopt},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        const std::string id = unique("txt");
        ids.push_back(id);
        std::vector<std::string> options = {"--instance", "Txt " + id, "--port",
                                            "47006",      "--id",      id};
        options.insert(options.end(), c.txt_options.begin(), c.txt_options.end());
        ASSERT_NO_FATAL_FAILURE(announce(options, id));
    }

    const auto result = browse_receivers(kShortBrowse);
    ASSERT_TRUE(result.has_value()) << link_error_message(result.error());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DiscoveredReceiver* receiver = find_by_id(*result, ids[i]);
        ASSERT_NE(receiver, nullptr) << cases[i].what;
        EXPECT_EQ(receiver->pair, cases[i].pair) << cases[i].what;
        EXPECT_EQ(receiver->password_required, cases[i].password_required) << cases[i].what;
        EXPECT_EQ(receiver->model, cases[i].model) << cases[i].what;
    }
}

// The page's list and a tray-started cast may browse at the same moment, each with its own browser.
TEST_F(DiscoveryNetnsTest, TwoBrowsesAtOnceBothFindTheReceiver) {
    const std::string id = unique("shared");
    ASSERT_NO_FATAL_FAILURE(
        announce({"--instance", "Shared " + id, "--port", "47007", "--id", id}, id));

    auto page = std::async(std::launch::async, [] { return browse_receivers(kShortBrowse); });
    auto tray = std::async(std::launch::async, [] { return browse_receivers(kShortBrowse); });
    for (auto* browse : {&page, &tray}) {
        const auto result = browse->get();
        ASSERT_TRUE(result.has_value()) << link_error_message(result.error());
        EXPECT_NE(find_by_id(*result, id), nullptr);
    }
}

TEST_F(DiscoveryNetnsTest, NoReceiverGivesAnEmptyListAfterTheFullTimeout) {
    // Receivers of earlier tests may linger in the sender's cache for a moment after withdrawal.
    const auto quiet_deadline = std::chrono::steady_clock::now() + kWithdrawWait;
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < quiet_deadline) {
        const auto seen = browse_receivers(300ms);
        quiet = seen && seen->empty();
    }
    ASSERT_TRUE(quiet) << "the private network never became free of receivers";

    const auto started = std::chrono::steady_clock::now();
    const auto result = browse_receivers(kShortBrowse);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << link_error_message(result.error());
    EXPECT_TRUE(result->empty());
    EXPECT_GE(took, kShortBrowse);
}

}  // namespace
}  // namespace tovimar
