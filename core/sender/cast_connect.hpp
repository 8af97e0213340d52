// How the engine connects to the receiver, for the first connection and for every reconnection:
// one attempt of the link's connect on the cast's runtime, raced against the end of the cast.
//
// An attempt can last long: each reply of the receiver may take 130 s, the admission and accept
// waits have no overall limit, and the first connection may wait for the user to type a pairing
// code. A stop must not wait for any of that, so the attempt is abandoned (its connection dropped)
// as soon as the cast is ending.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "core/link/connect.hpp"
#include "core/sender/cast_runtime.hpp"

namespace tovimar {

// What every attempt of a cast connects with: the receiver's address, the sender's identity, the
// paired-receiver store, the offer, the receiver's id and the link's limits.
struct ConnectPlan {
    asio::ip::tcp::endpoint address;
    Identity identity;
    KnownReceivers known;
    SessionConfig config;
    std::optional<std::string> receiver_id;
    ConnectSettings settings;
};

// Asked every `poll` while an attempt runs; true abandons the attempt.
struct EndWatch {
    std::function<bool()> ending;
    std::chrono::milliseconds poll{100};
};

// One attempt: the session or the link's error; nothing when it was abandoned because the cast
// is ending. Blocks the calling thread (never a worker of the runtime).
std::optional<LinkResult<Session>> connect_unless_ending(CastRuntime& runtime, ConnectPlan& plan,
                                                         AskCode ask_code, const EndWatch& watch);

// Closes a session (its queued frames, the "bye", the TLS close; at most the session's close
// limit), or drops its connection at once when the cast is ending. Blocks the calling thread.
void close_unless_ending(CastRuntime& runtime, Session session, const EndWatch& watch);

}  // namespace tovimar
