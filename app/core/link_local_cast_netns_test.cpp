// A cast to a receiver that can only be reached at its IPv6 link-local address: found by mDNS
// across two network namespaces that have no IPv4 at all, then cast to through the page's own
// commands (discover, start_cast, submit_code) with the real engine capturing an X server of the
// test's own. The receiver double listens on "::" and asks for a pairing code, so the cast pairs
// over the link-local address before it streams.
//
// It runs only inside the private network of scripts/stages/40-discovery-netns.sh, after that
// stage has taken the IPv4 addresses off both ends (nothing here may reach a real network). The
// stage sets:
//   DBUS_SYSTEM_BUS_ADDRESS         the sender namespace's system bus, with its avahi-daemon
//   TOVIMAR_NETNS_RECEIVER_EXEC     runs its arguments in the receiver namespace
//   TOVIMAR_NETNS_IPV6_ONLY         "1" once neither side has an IPv4 address
//   TOVIMAR_NETNS_SENDER_INTERFACE  the sender's end of the link ("tv-send")
// Without them the test is skipped with a message saying so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/core/casting.hpp"
#include "app/core/testing/fake_shell.hpp"
#include "app/core/testing/page_commands.hpp"
#include "core/link/testing/temp_folder.hpp"
// Last: the X11 headers define macros (None, Status) that clash with ordinary names.
#include "core/capture/x11/testing/x_test_support.hpp"

namespace tovimar::app {
namespace {

using namespace std::chrono_literals;
using ::tovimar::app::testing::FakeShell;
using ::tovimar::app::testing::PageCommands;
using ::tovimar::testing::TempFolder;

// Long enough for the receiver's daemon to probe its name and announce it over IPv6 alone.
constexpr auto kAnnounceWait = 20s;
// A failure limit only: pairing and the first pictures normally take a second or two.
constexpr auto kEventLimit = 30s;

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

// What follows `prefix` on the first output line of the process that starts with it; nothing when
// no such line came in time.
std::optional<std::string> line_after(xtest::ChildProcess& process, const std::string& prefix,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        const std::optional<std::string> line = process.read_line(left);
        if (!line) {
            return std::nullopt;
        }
        if (line->starts_with(prefix)) {
            return line->substr(prefix.size());
        }
    }
}

class LinkLocalCast : public ::testing::Test {
  protected:
    void SetUp() override {
        if (environment("TOVIMAR_NETNS_IPV6_ONLY") == nullptr ||
            environment("TOVIMAR_NETNS_RECEIVER_EXEC") == nullptr ||
            environment("TOVIMAR_NETNS_SENDER_INTERFACE") == nullptr ||
            environment("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the IPv6-only private network of "
                            "scripts/stages/40-discovery-netns.sh";
        }
        server = xtest::PrivateXServer::start("640x360x24");
        if (!server) {
            GTEST_FAIL() << "no Xvfb to cast from: the cast cannot run";
        }
        ::setenv("DISPLAY", server->name().c_str(), 1);
        Settings settings;
        settings.encoder = "x264";
        settings.send_audio = false;
        settings.bitrate_mbps = 2;
        app->settings.settings = settings;
    }

    void TearDown() override { page.end_casts(); }

    CommandAnswer call(const std::string& name, const Json& args) { return page.call(name, args); }

    // The receiver as the page's list shows it, once discover lists it.
    Json listed_receiver(const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + kAnnounceWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const CommandAnswer found = call("discover", Json::object());
            if (!found) {
                ADD_FAILURE() << "discover: " << found.error();
                return nullptr;
            }
            for (const Json& receiver : *found) {
                if (receiver["id"] == id) {
                    return receiver;
                }
            }
        }
        ADD_FAILURE() << "discover never listed " << id;
        return nullptr;
    }

    TempFolder root;
    std::unique_ptr<xtest::PrivateXServer> server;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    AppHandle app = make_app_context(app_folders_under(root.path()), shell);
    PageCommands page{app, kEventLimit};
};

TEST_F(LinkLocalCast, AReceiverOnlyAtItsLinkLocalAddressIsFoundPairedAndCastTo) {
    const std::string id = "link-local-" + std::to_string(getpid());
    auto receiver = xtest::ChildProcess::spawn(
        {environment("TOVIMAR_NETNS_RECEIVER_EXEC"), TOVIMAR_TEST_RECEIVER_PROGRAM, "--listen",
         "::", "--port", "0", "--id", id, "--name", "Link-local TV", "--pair", "pin", "--no-audio",
         "--key-folder", (root.path() / "receiver-key").string(), "--announce"});
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(line_after(*receiver, "announced as ", kAnnounceWait).has_value())
        << "the receiver double did not announce itself";

    // The page lists the receiver at its link-local address, with the interface it was seen on.
    const Json listed = listed_receiver(id);
    ASSERT_TRUE(listed.is_object());
    const std::string ip = listed["ip"].get<std::string>();
    EXPECT_TRUE(ip.starts_with("fe80:")) << ip;
    EXPECT_TRUE(ip.ends_with(std::string("%") + environment("TOVIMAR_NETNS_SENDER_INTERFACE")))
        << ip;

    // Start as the page does, with what the list gave; pair with the code the receiver shows.
    const Json start = {{"args",
                         {{"id", listed["id"]},
                          {"ip", listed["ip"]},
                          {"port", listed["port"]},
                          {"password", nullptr},
                          {"kind", "monitor"},
                          {"value", "0"}}}};
    const CommandAnswer started = call("start_cast", start);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_FALSE(shell->wait_for_status("needs_code", kEventLimit).is_null())
        << ::testing::PrintToString(shell->status_kinds());
    const std::optional<std::string> code = line_after(*receiver, "pairing code ", kEventLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(call("submit_code", Json{{"code", *code}}).value(), Json(nullptr));
    const Json casting = shell->wait_for_status("casting", kEventLimit);
    ASSERT_FALSE(casting.is_null()) << ::testing::PrintToString(shell->status_kinds());
    EXPECT_EQ(casting["receiver"], "Link-local TV");
    // The receiver decodes pictures that came over the link-local address.
    bool decoded = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!decoded && std::chrono::steady_clock::now() < deadline) {
        const auto counts = line_after(*receiver, "video ", kEventLimit);
        ASSERT_TRUE(counts.has_value()) << "the receiver double reported no video";
        decoded = counts->find(" pictures 0") == std::string::npos;
    }
    EXPECT_TRUE(decoded);

    EXPECT_EQ(call("stop_cast", Json::object()).value(), Json(nullptr));
    const Json ended = shell->wait_for_status("ended", kEventLimit);
    ASSERT_FALSE(ended.is_null()) << ::testing::PrintToString(shell->status_kinds());
    EXPECT_EQ(ended["reason"], "stopped");
}

}  // namespace
}  // namespace tovimar::app
