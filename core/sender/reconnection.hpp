// The reconnection policy: after the link was lost, up to one attempt after each wait of the
// cast's timings (1, 2, 3, then seven times 5 s), with the first connection's identity, store and
// offer. A receiver that now asks for a pairing code fails the attempt: reconnections never ask
// the user. Waits and attempts end as soon as the cast is ending.
#pragma once

#include <optional>

#include "core/sender/cast_connect.hpp"
#include "core/sender/cast_shared.hpp"

namespace tovimar {

struct Reconnection {
    std::optional<Session> session;  // the new session; absent after the last failed attempt
    bool abandoned = false;          // the cast ended during the waits or an attempt
};

Reconnection reconnect(const CastShared& cast, CastRuntime& runtime, ConnectPlan& plan);

}  // namespace tovimar
