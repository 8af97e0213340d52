// ServiceBrowser: what receiver discovery needs from the platform's DNS-SD browser, and nothing
// more.
//
// Receivers announce themselves by multicast DNS service discovery; each platform has its own
// daemon for that (Avahi on Linux, the DNS-SD service on Windows). Discovery talks to it only
// through this interface, so the rules for turning answers into receivers (core/link/discovery.hpp)
// stay the same on every platform and can be tested without any daemon.
//
// A browser is started for one service type and hands over resolved services one by one, in the
// order in which they arrive. The same service may be handed over again (for example once for each
// address family, or when its TXT record changes); each hand-over is a complete answer with
// everything known about the service so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar {

// One resolved DNS-SD service as the browser saw it.
struct ServiceAnswer {
    // The service instance's own label, as the receiver named it (it may contain dots).
    std::string instance_label;
    // The label, a dot and the service type, e.g. "Living Room._tovimar._tcp.local.".
    std::string full_name;
    // Textual IP addresses: dotted IPv4, or IPv6 with "%interface" for a link-local address.
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    // The TXT record's strings in record order, unparsed: "key=value" or a bare "key". Bytes as
    // sent, not necessarily valid UTF-8.
    std::vector<std::string> txt;
};

class ServiceBrowser {
  public:
    virtual ~ServiceBrowser() = default;

    // The next resolved service, waiting until `deadline` at the latest. None when the deadline
    // passes or when the browser has stopped for good (daemon gone, browse failed).
    virtual std::optional<ServiceAnswer> next_answer(
        std::chrono::steady_clock::time_point deadline) = 0;
};

// Starts a browser for one DNS-SD service type ("_tovimar._tcp.local."). The error says why, e.g.
// "the mDNS service (avahi-daemon) is not running". The browser stops when it is destroyed.
using ServiceBrowserFactory =
    std::function<Result<std::unique_ptr<ServiceBrowser>, std::string>(const std::string& type)>;

}  // namespace tovimar
