/*
 * Runs the receiver double: a TLS server on its own io_context thread that accepts TCP connections
 * and takes each one through TLS handshake, hello, admission, offer and streaming, logging what
 * arrives into shared Observations. accept_loop spawns serve() for each socket; serve() starts
 * write_outbox as the only writer, and every outgoing frame is queued through Connection::send.
 * Public TestReceiver calls come from other threads: option changes and observation reads go
 * through the Server mutex, and actions on the live connection are posted to the io thread by
 * with_connection. Options are read again at each step, so update() affects the stages that come
 * after it.
 */
#include "tools/test-receiver/test_receiver.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "core/link/control_message.hpp"
#include "core/link/frames.hpp"
#include "core/link/openssl_util.hpp"
#include "core/link/pairing_code.hpp"
#include "tools/test-receiver/receiver_wire.hpp"

namespace tovimar::test_receiver {

using nlohmann::json;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

namespace {

// Sub-folder of the key folder that holds the second key ("present another key").
constexpr const char* kOtherKeyFolder = "other";

// Builds a fresh TLS context per accepted connection, so changes to other_key, certificate or
// tls12_only take effect from the next connection on, not the current one.
std::shared_ptr<asio::ssl::context> server_context(const Identity& identity, bool tls12_only) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // TLS 1.2 is the floor in both modes; tls12_only only lowers the ceiling from 1.3 to 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
    // Ask for the sender's certificate and accept whatever it is: receivers pin keys, not CAs.
    context->set_verify_mode(asio::ssl::verify_peer);
    // Any client certificate passes verification here; the sender's key is judged later in admit()
    // by its fingerprint.
    context->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    context->use_certificate(asio::buffer(identity.cert_der), asio::ssl::context::asn1);
    // The key is PKCS#8 DER; d2i advances cursor, so a copy of the data pointer is passed rather
    // than the vector's own.
    const unsigned char* cursor = identity.key_der.data();
    openssl::Pkcs8Ptr pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(identity.key_der.size())));
    openssl::PkeyPtr key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr);
    // A key that fails to parse and one that OpenSSL refuses end the same way, with the exception.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        throw std::runtime_error("the receiver's key could not be loaded");
    }
    return context;
}

// Throws with the link error's text when the identity cannot be loaded or created, so a bad key
// folder stops the constructor.
Identity must_load(const std::filesystem::path& folder) {
    auto identity = load_or_create_identity(folder);
    if (!identity) {
        throw std::runtime_error(link_error_message(identity.error()));
    }
    return std::move(identity).value();
}

// Hashes the client certificate's DER; nullopt when the sender sent no certificate or it cannot be
// encoded, and serve() then never admits it.
std::optional<Fingerprint> peer_fingerprint(TlsStream& stream) {
    // The get1 variant hands back a reference of our own, hence the X509_free below once the DER
    // copy is made.
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) {
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after copying.
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    auto fingerprint = cert_fingerprint(bytes);
    return fingerprint ? std::optional<Fingerprint>(*fingerprint) : std::nullopt;
}

// Builds a whole frame in the wire layout: one type byte, a four-byte big-endian length, then the
// payload.
FrameBytes bad_frame_bytes(BadFrame kind) {
    if (kind == BadFrame::Oversize) {
        // A control header announcing one byte more than a sender accepts, and that many bytes.
        const std::uint32_t length = kMaxControlPayload + 1;
        FrameBytes frame{kControlFrameType, static_cast<std::uint8_t>(length >> 24),
                         static_cast<std::uint8_t>(length >> 16),
                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        // Pads the payload with spaces up to the announced length, so the frame is complete and
        // only its size breaks the limit.
        frame.resize(kFrameHeaderSize + length, ' ');
        return frame;
    }
    const std::string text = "this is not JSON";
    // The 16-byte text fits in the last length byte, so the three higher length bytes are zero.
    FrameBytes frame{kControlFrameType, 0, 0, 0, static_cast<std::uint8_t>(text.size())};
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

}  // namespace

// One accepted connection; used on the server's thread only.
struct Connection {
    Connection(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : stream(std::move(socket), context),
          outbox_wake(stream.get_executor()),
          read_gate(stream.get_executor()) {}

    // Frames queued after a FIN are dropped; the cancel wakes write_outbox if it is parked on
    // outbox_wake, and has no effect while it is mid-write, because it checks the queue again
    // afterwards.
    void send(FrameBytes frame) {
        if (half_closed) {
            return;
        }
        outbox.push_back(std::move(frame));
        outbox_wake.cancel();
    }
    // Ends the connection in TCP's orderly way (FIN), without the TLS closing message; the socket
    // goes when the sender has gone too. (Closing a socket with unread data would reset it.)
    void end_without_tls_close() {
        // Errors are ignored, so calling this on an already closed socket is harmless.
        std::error_code ignored;
        stream.lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
        half_closed = true;  // the writer stops; it may be in the middle of the outbox's front
    }
    // The same once everything queued has been written.
    void end_when_sent() {
        // write_outbox sees the flag only when its queue is empty, so every frame queued before
        // this is written first, then the FIN goes.
        close_when_sent = true;
        outbox_wake.cancel();
    }
    // Closing the socket fails any pending read or write; the two cancels wake the writer and a
    // reader parked on read_gate, and both loops then leave because closed is set.
    void close() {
        closed = true;
        std::error_code ignored;
        stream.lowest_layer().close(ignored);
        outbox_wake.cancel();
        read_gate.cancel();
    }

    // Owns the socket; the TLS layer refers to the ssl context, which context_keepalive keeps
    // alive as long as the connection.
    TlsStream stream;
    std::deque<FrameBytes> outbox;
    // Parked at time_point::max() while idle, so only cancel() wakes it; used as a wakeup signal,
    // never as a deadline.
    asio::steady_timer outbox_wake;
    // The same signalling trick for stream_in while reading is false; set_reading and close cancel
    // it.
    asio::steady_timer read_gate;
    // false makes stream_in stop taking frames off the socket, so the sender's writes eventually
    // back up.
    bool reading = true;
    bool closed = false;
    bool half_closed = false;      // we sent FIN; nothing more is written
    bool close_when_sent = false;  // send FIN once the outbox is empty
    std::shared_ptr<asio::ssl::context> context_keepalive;
};

// The part of the server that lives and dies with its thread (stop/restart).
struct Runtime {
    // Declared first so it is destroyed last, after the acceptor, the connection and the joined
    // thread that use it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    // Replaced by each new accept; an older connection keeps being served, but public sends only
    // reach this newest one.
    std::shared_ptr<Connection> current;  // the connection that messages go to
    std::thread thread;
};

// Shared between the public thread and the server thread: options and seen are guarded by mutex,
// while the remaining fields belong to the server thread or are fixed during start and shut_down.
struct TestReceiver::Server {
    Options options;  // guarded by mutex
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Observations seen;                     // guarded by mutex
    // Kept across connections and restarts, so with remember_senders a sender that paired once
    // skips pairing later.
    std::set<Fingerprint> paired_senders;  // server thread only

    std::filesystem::path temporary_folder;
    Identity stable;
    Identity other;
    std::uint16_t port = 0;
    std::unique_ptr<Runtime> runtime;

    Options current_options() const {
        std::lock_guard lock(mutex);
        return options;
    }
    // Notifies after the lock is released so waiters in wait_until can take it at once.
    void note(const std::function<void(Observations&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(seen);
        }
        changed.notify_all();
    }
    // The sink is copied under the lock and called outside it; a sink that calls update() would
    // otherwise deadlock on the non-recursive mutex.
    void line(const std::string& text) {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard lock(mutex);
            sink = options.on_line;
        }
        if (sink) {
            sink(text);
        }
    }
    // A given certificate wins over other_key; its fingerprint is recomputed from the DER when
    // possible, otherwise the one stored in the Identity is kept.
    Identity presented() const {
        auto options = current_options();
        if (options.certificate) {
            Identity given = *options.certificate;
            if (auto fingerprint = cert_fingerprint(given.cert_der)) {
                given.fingerprint = *fingerprint;
            }
            return given;
        }
        return options.other_key ? other : stable;
    }

    void start(std::uint16_t wanted_port);
    void shut_down();
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> hold_silently(std::shared_ptr<Connection> connection);
    asio::awaitable<void> offer_and_stream(std::shared_ptr<Connection> connection);
    asio::awaitable<void> write_outbox(std::shared_ptr<Connection> connection);
    asio::awaitable<void> send_stats_regularly(std::shared_ptr<Connection> connection);
    asio::awaitable<std::optional<json>> next_control(Connection& connection);
    asio::awaitable<void> drain(Connection& connection);
    asio::awaitable<void> finish(Connection& connection);
    asio::awaitable<bool> admit(Connection& connection, const Fingerprint& sender);
    asio::awaitable<void> stream_in(Connection& connection, const std::string& codec);
    void on_video(const RawFrame& frame, PictureDecoder* decoder, std::ofstream& save);

    // Runs the action on the server thread, which owns Connection. The check happens when the
    // posted handler runs, so an action is dropped when the connection has closed meanwhile, and a
    // stopped io_context never runs it.
    void with_connection(std::function<void(Connection&)> action) {
        if (!runtime) {
            return;
        }
        asio::post(runtime->io, [this, action = std::move(action)] {
            if (runtime && runtime->current && !runtime->current->closed) {
                action(*runtime->current);
            }
        });
    }
};

// Port 0 lets the OS choose one; the chosen port is stored so restart() can bind the same number
// again.
void TestReceiver::Server::start(std::uint16_t wanted_port) {
    runtime = std::make_unique<Runtime>();
    const asio::ip::tcp::endpoint where(current_options().listen_address, wanted_port);
    runtime->acceptor.open(where.protocol());
    // Lets restart() rebind the port right after the previous listener closed.
    runtime->acceptor.set_option(asio::socket_base::reuse_address(true));
    runtime->acceptor.bind(where);
    runtime->acceptor.listen();
    port = runtime->acceptor.local_endpoint().port();
    asio::co_spawn(runtime->io, accept_loop(), asio::detached);
    // The accept loop is spawned before run() starts, so it is the first work the thread picks up.
    runtime->thread = std::thread([io = &runtime->io] { io->run(); });
}

// Stopping and joining first means no coroutine runs while the Runtime, with its sockets and
// suspended coroutine frames, is destroyed.
void TestReceiver::Server::shut_down() {
    if (!runtime) {
        return;
    }
    runtime->io.stop();
    runtime->thread.join();
    runtime.reset();  // closes the listener and every connection
    // Only the open flag is reset; counts and logs stay for restart().
    note([](Observations& o) { o.connection_open = false; });
}

asio::awaitable<void> TestReceiver::Server::accept_loop() {
    for (;;) {
        std::error_code error;
        asio::ip::tcp::socket socket(runtime->io);
        co_await runtime->acceptor.async_accept(socket,
                                                asio::redirect_error(asio::use_awaitable, error));
        // Any accept error, as when the acceptor is closed, ends the loop for good; it is not
        // retried.
        if (error) {
            co_return;
        }
        // Like the sender, answer at once rather than wait to fill a segment.
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        // Options are sampled at accept time, so presented key and TLS version are fixed for this
        // connection's life.
        auto context = server_context(presented(), current_options().tls12_only);
        auto connection = std::make_shared<Connection>(std::move(socket), *context);
        connection->context_keepalive = context;
        runtime->current = connection;
        note([](Observations& o) {
            ++o.connections;
            o.connection_open = true;
        });
        line("connection");
        asio::co_spawn(runtime->io, serve(connection), asio::detached);
    }
}

// The only coroutine that writes to the stream, so frames never interleave. A frame leaves the
// queue only after it is fully written, and any write error ends the writer for this connection.
asio::awaitable<void> TestReceiver::Server::write_outbox(std::shared_ptr<Connection> connection) {
    std::error_code error;
    while (!connection->closed) {
        while (!connection->outbox.empty() && !connection->half_closed) {
            co_await asio::async_write(connection->stream, asio::buffer(connection->outbox.front()),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return;
            }
            connection->outbox.pop_front();
        }
        // Half-closing here, after the queue is empty, is what gives end_when_sent its "after
        // everything queued" meaning.
        if (connection->close_when_sent && !connection->half_closed) {
            connection->end_without_tls_close();
        }
        connection->outbox_wake.expires_at(asio::steady_timer::time_point::max());
        // A cancel ends the wait with operation_aborted, which redirect_error swallows; the loop
        // then checks closed and the queue again.
        co_await connection->outbox_wake.async_wait(
            asio::redirect_error(asio::use_awaitable, error));
    }
}

// Options are read each round, so a changed interval applies after the current wait; once the
// interval is zero or silence is set to Streaming, the task ends and does not come back for this
// connection.
asio::awaitable<void> TestReceiver::Server::send_stats_regularly(
    std::shared_ptr<Connection> connection) {
    asio::steady_timer timer(connection->stream.get_executor());
    while (!connection->closed) {
        const auto options = current_options();
        if (options.stats_interval.count() <= 0 || options.silent_at == SilentAt::Streaming) {
            co_return;
        }
        timer.expires_after(options.stats_interval);
        std::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // Checked again after the wait because the connection may have closed while the timer ran;
        // send() also drops the frame after a FIN.
        if (!connection->closed) {
            connection->send(write_control_frame(
                {{"decode_ms", 5}, {"dropped", 0}, {"fps", 30}, {"t", "stats"}}));
        }
    }
}

// Returns the next control message that parses as JSON, skipping media and unparsable control
// frames; nullopt only when the stream fails or ends.
asio::awaitable<std::optional<json>> TestReceiver::Server::next_control(Connection& connection) {
    for (;;) {
        std::error_code error;
        auto frame = co_await read_raw_frame(connection.stream, error);
        if (!frame) {
            co_return std::nullopt;
        }
        if (frame->type != kControlFrameType) {
            continue;
        }
        // The non-throwing parse returns a discarded value instead of an exception on bad text.
        json message = json::parse(frame->payload.begin(), frame->payload.end(), nullptr, false);
        if (message.is_discarded()) {
            line("a control message that is not JSON");
            continue;
        }
        co_return message;
    }
}

// Reads and discards frames until the stream ends or fails, including the size-limit error of
// read_raw_frame.
asio::awaitable<void> TestReceiver::Server::drain(Connection& connection) {
    std::error_code error;
    while (!error) {
        co_await read_raw_frame(connection.stream, error);
    }
}

// Draining keeps the socket open until the sender goes, so replies already queued are not lost to
// an early close.
asio::awaitable<void> TestReceiver::Server::finish(Connection& connection) {
    // Lets the sender read what was sent, then waits for it to go.
    co_await drain(connection);
    connection.close();
}

// Returns true only after "ready" is queued; on false the caller finishes the connection. Open
// mode, ask mode with approve set, and remembered senders reach "ready" directly.
asio::awaitable<bool> TestReceiver::Server::admit(Connection& connection,
                                                  const Fingerprint& sender) {
    const auto options = current_options();
    // Never replies, but keeps reading until the sender leaves.
    if (options.silent_at == SilentAt::Admission) {
        co_await drain(connection);
        co_return false;
    }
    const bool known = options.remember_senders && paired_senders.count(sender) > 0;
    if (!known && options.pair == PairMode::Ask && !options.approve) {
        connection.send(write_control_frame({{"reason", "approval_needed"}, {"t", "reject"}}));
        co_return false;
    }
    if (!known && options.pair == PairMode::Pin) {
        // The same code code_for() gives, built from the receiver's presented fingerprint and the
        // sender's.
        const std::string code = pairing_code(presented().fingerprint, sender);
        note([&](Observations& o) { o.shown_code = code; });
        line("pairing code " + code);
        // Each round asks again; with pair_rounds 2 a sender must send a matching "pair" twice,
        // each getting "pair_result" ok true, before "ready".
        for (int round = 0; round < options.pair_rounds; ++round) {
            connection.send(write_control_frame({{"t", "pair_required"}}));
            std::optional<json> answer;
            do {
                answer = co_await next_control(connection);
            } while (answer && message_type(*answer) != "pair");
            if (!answer) {
                co_return false;
            }
            const std::string typed = text_member(*answer, "sas");
            note([&](Observations& o) { o.pair_codes.push_back(typed); });
            // expected_code overrides the computed code, so a test can force a mismatch or accept
            // a fixed code.
            if (typed != options.expected_code.value_or(code)) {
                line("wrong pairing code " + typed);
                connection.send(write_control_frame(
                    {{"ok", false}, {"reason", "wrong_code"}, {"t", "pair_result"}}));
                co_return false;
            }
            connection.send(write_control_frame({{"ok", true}, {"t", "pair_result"}}));
        }
    }
    // Recorded even for senders admitted without pairing, so a later connection counts as known.
    paired_senders.insert(sender);
    connection.send(write_control_frame({{"t", "ready"}}));
    line("ready");
    co_return true;
}

// Video payload layout: an 8-byte big-endian pts, one key byte where 1 means keyframe, then the
// access unit; a 9-byte payload is a keyframe-or-not with an empty access unit.
void TestReceiver::Server::on_video(const RawFrame& frame, PictureDecoder* decoder,
                                    std::ofstream& save) {
    // Anything shorter than the prefix is logged as a decode error and not counted as a frame.
    if (frame.payload.size() < 9) {
        note(
            [](Observations& o) { o.decode_errors.push_back("a video frame without its prefix"); });
        return;
    }
    const VideoFrame info{read_u64(frame.payload.data()), frame.payload[8] == 1,
                          frame.payload.size() - 9};
    const std::span<const std::uint8_t> data(frame.payload.data() + 9, info.size);
    if (save) {
        save.write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        // Flushed per frame so a test can read the file while streaming goes on.
        save.flush();
    }
    std::vector<Picture> pictures;
    std::string error;
    // Without a decoder for the codec, frames are still counted and saved but no pictures come
    // out.
    if (decoder) {
        pictures = decoder->decode(data, error);
    }
    // All of a frame's effects are recorded under one lock, so waiters never see the frame counted
    // without its pictures.
    note([&](Observations& o) {
        o.video.push_back(info);
        o.stream_log.push_back("video");
        o.decoded_pictures += static_cast<int>(pictures.size());
        if (!pictures.empty()) {
            if (!o.first_picture) {
                o.first_picture = pictures.front();
            }
            // Only the first picture of the receiver's life is kept, while last_picture follows
            // each decoded batch.
            o.last_picture = std::move(pictures.back());
        }
        if (!error.empty()) {
            o.decode_errors.push_back(error);
        }
    });
}

// Reads frames until the stream ends, recording each; frame types other than video, audio and
// control are skipped without a log entry.
asio::awaitable<void> TestReceiver::Server::stream_in(Connection& connection,
                                                      const std::string& codec) {
    auto decoder = PictureDecoder::open(codec);
    const auto save_path = current_options().save_video;
    std::ofstream save;
    if (!save_path.empty()) {
        // Appends, so several connections or runs end up in one stream file.
        save.open(save_path, std::ios::binary | std::ios::app);
    }
    for (;;) {
        // Parks while reading is off; a cancel from set_reading or close wakes it and the loop
        // checks again.
        while (!connection.reading && !connection.closed) {
            connection.read_gate.expires_at(asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await connection.read_gate.async_wait(
                asio::redirect_error(asio::use_awaitable, ignored));
        }
        std::error_code error;
        auto frame = co_await read_raw_frame(connection.stream, error);
        if (!frame) {
            // A TLS closing message reads as a clean end of stream; anything else is an abrupt end.
            const bool clean = error == asio::error::eof;
            note([&](Observations& o) {
                o.stream_log.push_back(clean ? "tls-close" : "tcp-close");
            });
            line(clean ? "the sender closed TLS" : "the connection ended: " + error.message());
            // Answers the sender's TLS close with one of our own unless we already closed or sent
            // a FIN, after which nothing more may be written.
            if (clean && !connection.closed && !connection.half_closed) {
                std::error_code ignored;
                co_await connection.stream.async_shutdown(
                    asio::redirect_error(asio::use_awaitable, ignored));
            }
            co_return;
        }
        if (frame->type == kVideoFrameType) {
            on_video(*frame, decoder.get(), save);
        } else if (frame->type == kAudioFrameType && frame->payload.size() >= 8) {
            const AudioFrame info{read_u64(frame->payload.data()), frame->payload.size() - 8};
            note([&](Observations& o) {
                o.audio.push_back(info);
                o.stream_log.push_back("audio");
            });
        } else if (frame->type == kControlFrameType) {
            const json message =
                json::parse(frame->payload.begin(), frame->payload.end(), nullptr, false);
            // Unparsable text and messages without a type both land in "other".
            const std::string type = message.is_discarded() ? "" : message_type(message);
            if (type == "ping") {
                note([](Observations& o) {
                    ++o.pings;
                    o.ping_times.push_back(std::chrono::steady_clock::now());
                    o.stream_log.push_back("ping");
                });
            } else if (type == "bye") {
                const std::string reason = text_member(message, "reason");
                note([&](Observations& o) {
                    o.bye_reason = reason;
                    o.stream_log.push_back("bye");
                });
                line("bye " + reason);
            } else {
                note([](Observations& o) { o.stream_log.push_back("other"); });
            }
        }
    }
}

// Waits for the offer, skipping other control messages, then answers it according to the options
// and streams until the connection ends.
asio::awaitable<void> TestReceiver::Server::offer_and_stream(
    std::shared_ptr<Connection> connection) {
    auto& stream = connection->stream;
    std::optional<json> offer;
    do {
        offer = co_await next_control(*connection);
    } while (offer && message_type(*offer) != "offer");
    if (!offer) {
        connection->close();
        co_return;
    }
    note([&](Observations& o) { o.offer = *offer; });
    line("offer " + offer->dump());
    const auto options = current_options();
    // No answer to the offer; the connection stays until the sender leaves.
    if (options.silent_at == SilentAt::Accept) {
        co_await finish(*connection);
        co_return;
    }
    if (options.refuse_offer) {
        connection->send(write_control_frame({{"reason", *options.refuse_offer}, {"t", "reject"}}));
        co_await finish(*connection);
        co_return;
    }
    // Audio is accepted only when both the option allows it and the offer has an "audio" member.
    const bool audio = options.accept_audio && offer->contains("audio");
    connection->send(write_control_frame({{"audio", audio}, {"t", "accept"}}));
    // The bye follows the accept in the queue, and streaming still goes on after it.
    if (options.bye_on_accept) {
        connection->send(write_control_frame({{"reason", *options.bye_on_accept}, {"t", "bye"}}));
    }
    if (options.close_on_accept) {
        // The FIN goes out at once rather than after the queue is written, unlike
        // close_connection_when_sent.
        connection->end_without_tls_close();
    }
    connection->reading = !options.stop_reading;
    // Started only now, so stats are sent only after accept; it stops by itself once the
    // connection closes.
    asio::co_spawn(stream.get_executor(), send_stats_regularly(connection), asio::detached);
    co_await stream_in(*connection, text_member(*offer, "codec"));
    connection->close();
    note([](Observations& o) { o.connection_open = false; });
}

// What the receiver answers to a hello, and whether the handshake goes on after it.
struct HelloAnswer {
    std::optional<FrameBytes> frame;
    bool go_on = false;
};

// Checks run in a fixed order: silence, first_reply, refuse_hello, then the password; the first
// that applies decides, and only the ordinary hello reply lets the handshake go on.
HelloAnswer answer_hello(const json& hello, const Options& options) {
    if (options.silent_at == SilentAt::Hello) {
        // No frame and go_on false: the caller sends nothing and just finishes.
        return {};
    }
    if (options.first_reply) {
        return {write_control_frame(*options.first_reply), false};
    }
    if (options.refuse_hello) {
        return {write_control_frame({{"reason", *options.refuse_hello}, {"t", "reject"}}), false};
    }
    // Only checked when a password is set; a hello without one reads as a mismatch unless
    // text_member gives a matching value.
    if (options.password && text_member(hello, "password") != *options.password) {
        return {write_control_frame({{"reason", "wrong_password"}, {"t", "reject"}}), false};
    }
    json reply{{"name", options.name}, {"t", "hello"}};
    if (!options.id.empty()) {
        reply["id"] = options.id;
    }
    if (options.video) {
        reply["video"] = *options.video;
    }
    return {write_control_frame(reply), true};
}

// Reads raw TCP below the TLS layer, so the ClientHello is consumed but never answered, until the
// sender closes or the socket fails.
asio::awaitable<void> TestReceiver::Server::hold_silently(std::shared_ptr<Connection> connection) {
    std::vector<char> ignored(4096);
    std::error_code error;
    while (!error) {
        co_await connection->stream.next_layer().async_read_some(
            asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, error));
    }
    connection->close();
}

// Walks one connection through its stages in order; each refusal or silence ends in finish(),
// which waits for the sender to leave before closing.
asio::awaitable<void> TestReceiver::Server::serve(std::shared_ptr<Connection> connection) {
    if (current_options().silent_at == SilentAt::TlsHandshake) {
        co_await hold_silently(connection);
        co_return;
    }
    auto& stream = connection->stream;
    std::error_code error;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        line("TLS handshake failed: " + error.message());
        connection->close();
        co_return;
    }
    const auto sender = peer_fingerprint(stream);
    note([&](Observations& o) {
        ++o.tls_handshakes;
        o.sender_fingerprint = sender;
    });
    // The writer must be running before any stage queues a frame.
    asio::co_spawn(stream.get_executor(), write_outbox(connection), asio::detached);

    // Hello.
    const BadFrame bad_frame = current_options().bad_frame_instead_of_hello;
    // The bad frame takes the place of the hello reply, and the receiver then only drains.
    if (bad_frame != BadFrame::None) {
        connection->send(bad_frame_bytes(bad_frame));
        co_await finish(*connection);
        co_return;
    }
    auto hello = co_await next_control(*connection);
    if (!hello) {
        connection->close();
        co_return;
    }
    note([&](Observations& o) { o.hello = *hello; });
    line("hello " + text_member(*hello, "name"));
    HelloAnswer answer = answer_hello(*hello, current_options());
    if (answer.frame) {
        connection->send(std::move(*answer.frame));
    }
    if (!answer.go_on) {
        co_await finish(*connection);
        co_return;
    }

    // Admission.
    bool admitted = false;
    // Without a client certificate there is nothing to pin, so the sender is not admitted and gets
    // no reply.
    if (sender) {
        admitted = co_await admit(*connection, *sender);
    }
    if (!admitted) {
        co_await finish(*connection);
        co_return;
    }
    co_await offer_and_stream(connection);
}

// With no key folder, a fresh temporary one is made, so each receiver gets new keys unless a
// folder is given.
TestReceiver::TestReceiver(Options options, std::uint16_t port) : server_(new Server) {
    auto& server = *server_;
    if (options.key_folder.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovimar-receiver-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder name.
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("no temporary folder for the receiver's key");
        }
        server.temporary_folder = pattern;
        options.key_folder = pattern;
    }
    server.stable = must_load(options.key_folder);
    // The second identity lives in a sub-folder of the same key folder.
    server.other = must_load(options.key_folder / kOtherKeyFolder);
    server.options = std::move(options);
    // Options are stored before start() because start reads listen_address from them.
    server.start(port);
}

// Only a folder made by the constructor is removed; a given key_folder and its keys stay.
TestReceiver::~TestReceiver() {
    server_->shut_down();
    if (!server_->temporary_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(server_->temporary_folder, ignored);
    }
}

std::uint16_t TestReceiver::port() const {
    return server_->port;
}

asio::ip::tcp::endpoint TestReceiver::endpoint() const {
    return {server_->current_options().listen_address, server_->port};
}

// Follows the current options, so it changes as soon as other_key or certificate is updated,
// before the next connection presents it.
Fingerprint TestReceiver::fingerprint() const {
    return server_->presented().fingerprint;
}

std::string TestReceiver::code_for(const Fingerprint& sender) const {
    return pairing_code(fingerprint(), sender);
}

// Runs the change under the lock; each stage sees it the next time it reads the options.
void TestReceiver::update(const std::function<void(Options&)>& change) {
    std::lock_guard lock(server_->mutex);
    change(server_->options);
}

void TestReceiver::send_stats(std::int64_t decode_ms, std::uint64_t dropped, double fps) {
    send_control({{"decode_ms", decode_ms}, {"dropped", dropped}, {"fps", fps}, {"t", "stats"}});
}

void TestReceiver::request_keyframe() {
    send_control({{"t", "keyframe"}});
}

void TestReceiver::send_bye(const std::string& reason) {
    send_control({{"reason", reason}, {"t", "bye"}});
}

void TestReceiver::send_control(const json& message) {
    auto frame = write_control_frame(message);
    // The frame is built on the caller's thread and copied into the posted action.
    server_->with_connection([frame](Connection& c) { c.send(frame); });
}

void TestReceiver::send_bad_frame(BadFrame kind) {
    if (kind == BadFrame::None) {
        return;
    }
    server_->with_connection([frame = bad_frame_bytes(kind)](Connection& c) { c.send(frame); });
}

void TestReceiver::close_connection() {
    server_->with_connection([](Connection& c) { c.end_without_tls_close(); });
}

void TestReceiver::close_connection_when_sent() {
    server_->with_connection([](Connection& c) { c.end_when_sent(); });
}

void TestReceiver::reset_connection() {
    server_->with_connection([](Connection& c) {
        std::error_code ignored;
        // Linger on with a zero timeout makes the close send a TCP reset instead of a FIN.
        c.stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        c.close();
    });
}

void TestReceiver::set_reading(bool reading) {
    server_->with_connection([reading](Connection& c) {
        c.reading = reading;
        // Wakes stream_in if it is parked on the gate, so resuming takes effect at once.
        c.read_gate.cancel();
    });
}

Observations TestReceiver::observations() const {
    std::lock_guard lock(server_->mutex);
    return server_->seen;
}

// The condition runs under the lock on each notification from note() and once at the start; false
// means the timeout passed first.
bool TestReceiver::wait_until(const std::function<bool(const Observations&)>& condition,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return condition(server_->seen); });
}

void TestReceiver::stop() {
    server_->shut_down();
}

// Rebinds the stored port; observations and remembered senders live in Server and survive, while
// connections do not.
void TestReceiver::restart() {
    server_->shut_down();
    server_->start(server_->port);
}

}  // namespace tovimar::test_receiver
