// The TXT record a test receiver announces, and what it says when there is no daemon to announce
// through (the announcement itself is exercised by the discovery tests in their private network).
#include "tools/announce/receiver_announcer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tovimar {
namespace {

TEST(AnnouncementTxt, KeysInTheirOrderAndOnlyThoseGiven) {
    ReceiverAnnouncement receiver;
    receiver.instance_label = "Den";
    receiver.port = 47000;
    EXPECT_TRUE(announcement_txt(receiver).empty());

    receiver.app = "2.4.1";
    receiver.id = "tv-1";
    receiver.pw = "";
    receiver.pair = "pin";
    receiver.name = "Den TV";
    receiver.model = " \x01odd";
    EXPECT_EQ(announcement_txt(receiver),
              (std::vector<std::string>{"id=tv-1", "name=Den TV", "pair=pin",
                                        "pw=", "model= \x01odd", "app=2.4.1"}));
}

TEST(ReceiverAnnouncer, NoDaemonGivesAvahisText) {
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const std::string missing =
        "unix:path=/tmp/tovimar-announce-no-bus-" + std::to_string(getpid()) + "/none";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);

    ReceiverAnnouncement receiver;
    receiver.instance_label = "Den";
    receiver.port = 47000;
    const auto announcer = ReceiverAnnouncer::start(receiver);

    if (saved) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ASSERT_FALSE(announcer.has_value());
    EXPECT_EQ(announcer.error(), "Daemon not running");
}

}  // namespace
}  // namespace tovimar
