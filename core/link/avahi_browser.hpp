// The Linux DNS-SD browser: Avahi, the platform's mDNS daemon, reached through libavahi-client.
//
// Each browser is independent: its own client connection to avahi-daemon (over the system D-Bus,
// whose address DBUS_SYSTEM_BUS_ADDRESS may override), its own poll thread, one service browser
// and, for every service it finds, two resolvers (IPv4 and IPv6 addresses). Two discoveries may run
// at once without sharing anything. Destroying the browser stops its thread and frees everything.
#pragma once

#include <memory>
#include <string>

#include "core/common/result.hpp"
#include "core/link/service_browser.hpp"

namespace tovimar {

// Starts browsing `type` (a full DNS-SD type such as "_tovimar._tcp.local.") through avahi-daemon.
// Fails when the daemon cannot be reached ("the mDNS service (avahi-daemon) is not running") or the
// browse cannot begin (Avahi's own text).
Result<std::unique_ptr<ServiceBrowser>, std::string> start_avahi_browser(const std::string& type);

// The text of an Avahi error code (AVAHI_ERR_...) as discovery reports it: Avahi's own, but for a
// daemon that is not there, which names the service a person has to start.
std::string avahi_error_text(int avahi_error);

}  // namespace tovimar
