// connect_session: opens a link session to one receiver.
//
// One call is one attempt: a TCP connection, TLS with the sender's client certificate, the check of
// the receiver's key against the fingerprint pinned for it, and the handshake (hello with the
// optional password, admission with any number of pairing rounds, offer, accept). It returns the
// streaming Session, or the LinkError that ended the attempt; nothing is retried inside (the cast
// engine reconnects). The store is changed only when the receiver admits the sender ("ready").
//
// The pairing callback may block for as long as it likes (the user types the code): it is run on a
// thread of its own, so the runtime's worker threads are never held by it. Meanwhile the connection
// is watched, and a receiver that goes away ends the attempt at once; the callback's thread then
// finishes on its own (see pairing_wait.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/link/identity.hpp"
#include "core/link/known_receivers.hpp"
#include "core/link/link_error.hpp"
#include "core/link/pairing_code.hpp"
#include "core/link/session.hpp"

namespace tovimar {

// What the sender announces and offers; filled by the cast engine.
struct SessionConfig {
    std::string name;                         // the sender's name: hello "name"
    std::string source;                       // "screen" or "window": offer "source"
    std::vector<std::string> codecs;          // codecs we can encode, most preferred first
    std::optional<std::string> password;      // hello "password" when present (never logged)
    std::optional<std::string> audio_config;  // AudioSpecificConfig in hex, present when sound
                                              // is offered
    std::uint32_t sample_rate = 0;            // offer "audio" "sample_rate"
    std::uint32_t channels = 0;               // offer "audio" "channels"
    std::uint32_t width = 0;                  // encoded picture size in pixels
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;  // starting video bitrate in bit/s
};

// The time limits of one attempt; the defaults are the product's values.
struct ConnectSettings {
    // The TCP connection must stand within this long of the call's start.
    std::chrono::milliseconds tcp_connect{6000};
    // The TLS handshake must finish within this long of its start.
    std::chrono::milliseconds tls_handshake{10000};
    // Each reply of the receiver must come within this long ("no answer waiting for ...").
    std::chrono::milliseconds reply{130000};
    // While the person types the pairing code, how often the answer is looked at (the connection is
    // read all along: a receiver that goes away ends the wait as soon as that is read).
    std::chrono::milliseconds pairing_poll{50};
    // The limits of the session that the attempt starts.
    SessionSettings session;
};

// Called with the pairing code when the receiver asks for one; returns the code the user typed, or
// nothing when no code is coming. May block; runs on a thread of its own, which may outlive the
// call when the receiver goes away or the attempt is abandoned meanwhile: it must own (or share)
// whatever it uses.
using AskCode = std::function<std::optional<std::string>(const std::string& code)>;

// The fixed texts of the hello.
inline constexpr const char* kServerName = "tovimar";  // TLS server name we connect with
// The product as receivers know it. Receivers may read this text, so it stays the same in every
// build: the build's own version goes to reports, usage uploads and the about view, never here.
inline constexpr const char* kAppText = "Tovimar Desktop 0.0.0";
inline constexpr const char* kOsText = "windows";
inline constexpr int kProtocolVersion = 1;

// Connects to the receiver at address. identity, known and config must outlive the call (the caller
// awaits it); known is used exclusively by the call. expected_id is the receiver id the caller
// already knows (from discovery): the pin is checked under it and the receiver is remembered under
// it. Runs on any executor of a multi-threaded io_context; the session's tasks stay on it. Keep the
// runtime running until the call has ended.
asio::awaitable<LinkResult<Session>> connect_session(asio::ip::tcp::endpoint address,
                                                     const Identity& identity,
                                                     KnownReceivers& known,
                                                     const SessionConfig& config, AskCode ask_code,
                                                     std::optional<std::string> expected_id,
                                                     ConnectSettings settings = {});

}  // namespace tovimar
