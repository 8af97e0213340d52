// The wait for the pairing code, with an eye on the connection.
//
// The person reads the code on the receiver's screen and types it, which may take minutes. The
// receiver may go away meanwhile (switched off, its application closed, or it gave up pairing).
// Then the wait ends at once with that, not when the code is typed or the application's own wait
// runs out: the page stops asking for a code that can no longer help, and the person is told that
// the receiver cannot be reached.
//
// So the connection is read all through the pairing callback, one message after the other without
// a pause while messages are waiting. Nothing that matters is lost: a message that the admission
// wait acts on is kept for it, in order, and the reading goes on; a message that decides the
// handshake by itself ("reject", or "pair_result" without "ok") ends the wait as the closing of the
// connection does, and is what the handshake takes next; a message that the admission wait would
// ignore is dropped. What was read ahead (kept messages and a read still running) is handed to the
// handshake's following waits, which take it before reading again.
//
// Threads: the callback runs on a thread of its own, which owns a copy of it and the slot its
// answer goes to. Once the handshake no longer waits for it (the receiver went away, or the attempt
// is abandoned because the cast is ending), the thread finishes on its own and its answer is
// dropped; the callback must therefore own what it uses (the application's waits at most 180 s, and
// returns at once when its cast has ended). Everything else runs on the handshake's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/link/connect.hpp"
#include "core/link/frames.hpp"
#include "core/link/link_error.hpp"
#include "core/link/session_core.hpp"

namespace tovimar {

// One frame read in the background on the handshake's strand. It holds a share of the stream (and
// of the TLS context the stream uses), so the handshake may fail and leave while the read runs:
// dropping the handle of an unfinished read closes the connection, which ends the read.
class BackgroundRead {
  public:
    // Starts reading the next frame on `strand`, the one that the stream is used on.
    static BackgroundRead start(const asio::strand<asio::any_io_executor>& strand,
                                std::shared_ptr<TlsStream> stream,
                                std::shared_ptr<void> keep_alive);
    BackgroundRead(BackgroundRead&&) = default;
    BackgroundRead& operator=(BackgroundRead&&) = default;
    ~BackgroundRead();

    // The read's outcome once it has ended, else nothing.
    std::optional<LinkResult<ControlMessage>> take();
    // Waits until the read has ended or `limit` has passed, whichever comes first (the read's end
    // wakes the wait at once); false when the wait was abandoned. Run it on the read's strand.
    asio::awaitable<bool> settle_within(std::chrono::milliseconds limit);
    // Waits for the outcome; nothing when `limit` passed first or the wait was abandoned.
    asio::awaitable<std::optional<LinkResult<ControlMessage>>> take_within(
        std::chrono::milliseconds limit);

  private:
    struct Shared;
    BackgroundRead(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<TlsStream> stream_;
};

// What was read from the connection ahead of the handshake's waits: the messages kept, oldest
// first, then a read still running. The handshake's waits take from here before reading the stream.
struct ReadAhead {
    // At most this many messages are kept; a receiver that sends more while the code is typed has
    // the later ones dropped (a close, a "reject" or a failed "pair_result" still ends the wait).
    static constexpr std::size_t kMostKept = 16;

    std::deque<nlohmann::json> kept;
    std::optional<BackgroundRead> running;
};

// How the wait for the pairing code ended.
struct PairingWait {
    // The callback's answer: the code typed, or nothing when none is coming. Absent when the
    // connection ended the wait first.
    std::optional<std::optional<std::string>> typed;
    // Why the wait ended without an answer: the connection ended or failed, or the wait was
    // abandoned.
    std::optional<LinkError> error;
};

// Calls ask_code(code) on a thread of its own and reads the connection until it answers, looking
// at the answer every `poll` and whenever a message comes. Messages read go to `ahead` (a running
// read there is taken over first; one is left running there when the answer comes); when a
// message decides the handshake, it is all that `ahead` keeps. Run it on the stream's strand, with
// no read of the stream in progress other than the one in `ahead`.
asio::awaitable<PairingWait> wait_for_pairing_code(
    const asio::strand<asio::any_io_executor>& strand, std::shared_ptr<TlsStream> stream,
    std::shared_ptr<void> keep_alive, const AskCode& ask_code, const std::string& code,
    std::chrono::milliseconds poll, ReadAhead& ahead);

}  // namespace tovimar
