// The page's receiver commands: the receivers on the network (discover), the paired ones
// (list_paired) and forgetting one so that the next cast to it pairs again (forget_receiver).
#pragma once

#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "core/link/discovery.hpp"

namespace tovimar::app {

// The page's list of found receivers: receivers without an address left out, "ip" the first IPv4
// address (else the first one that needs no interface, else the first address), sorted by name in
// byte order (stable).
Json receiver_infos(const std::vector<DiscoveredReceiver>& receivers);

// Browses for the configured time (blocking; run it on a worker).
CommandAnswer discover(AppContext& app);

CommandAnswer list_paired(AppContext& app);
CommandAnswer forget_receiver(AppContext& app, const std::string& id);

}  // namespace tovimar::app
