// Announces one receiver on the local network the way a real receiver does: a DNS-SD service
// "_tovimar._tcp.local." with its port and the TXT keys id, name, pair, pw, model and app,
// published through Avahi (libavahi-client, over the system D-Bus that DBUS_SYSTEM_BUS_ADDRESS may
// name).
//
// Test receivers use it so that the sender's discovery can be exercised against real mDNS traffic.
// The announcement lasts as long as the ReceiverAnnouncer lives; destroying it withdraws the
// service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar {

// What one receiver says about itself. A key left empty (nullopt) is not put in the TXT record at
// all, which is how receivers that predate a key look on the network.
struct ReceiverAnnouncement {
    std::string instance_label;  // the DNS-SD instance name, e.g. "Living Room TV"
    std::uint16_t port = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> pair;  // "ask", "pin" or anything else for open
    std::optional<std::string> pw;    // "1" when a password is required
    std::optional<std::string> model;
    std::optional<std::string> app;  // the receiver application's version
};

struct AnnounceOptions {
    // How long to wait for the daemon to confirm the name is ours on the network (probing takes
    // about a second; a busy daemon more).
    std::chrono::milliseconds establish_timeout{10000};
};

// The TXT record's strings, "key=value", in the order id, name, pair, pw, model, app.
std::vector<std::string> announcement_txt(const ReceiverAnnouncement& receiver);

class ReceiverAnnouncer {
  public:
    virtual ~ReceiverAnnouncer() = default;

    // Publishes `receiver` and returns once the daemon reports it established. Fails with Avahi's
    // own text ("Daemon not running", ...), or when the instance name is already taken.
    static Result<std::unique_ptr<ReceiverAnnouncer>, std::string> start(
        const ReceiverAnnouncement& receiver, const AnnounceOptions& options = {});
};

}  // namespace tovimar
