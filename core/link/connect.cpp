#include "core/link/connect.hpp"

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/link/control_message.hpp"
#include "core/link/display_text.hpp"
#include "core/link/frames.hpp"
#include "core/link/pairing_wait.hpp"
#include "core/link/session_core.hpp"
#include "core/link/time_limit.hpp"
#include "core/link/tls_client.hpp"

namespace tovimar {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Names of the handshake's waits, as the "no answer waiting for {}" error shows them.
constexpr const char* kHelloWait = "hello";
constexpr const char* kAdmissionWait = "admission";
constexpr const char* kAcceptWait = "accept";

// Connects within the limit; nothing when the limit passed first. A pending connect cannot be
// cancelled on its own, so the time-out closes the socket. The coroutine and the timer both run
// on the socket's strand, so the time-out and the connection's completion cannot cross.
asio::awaitable<std::optional<std::error_code>> tcp_connect_within(
    asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint address,
    std::chrono::steady_clock::duration limit) {
    struct Race {
        bool finished = false;
        bool expired = false;
    };
    auto race = std::make_shared<Race>();
    asio::steady_timer timer(socket.get_executor(), limit);
    timer.async_wait([race, &socket](std::error_code error) {
        if (!error && !race->finished) {
            race->expired = true;
            std::error_code ignored;
            socket.close(ignored);
        }
    });
    std::error_code error;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, error));
    race->finished = true;
    timer.cancel();
    if (race->expired) {
        co_return std::nullopt;
    }
    co_return error;
}

asio::awaitable<std::error_code> tls_handshake(TlsStream& stream) {
    std::error_code error;
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, error));
    co_return error;
}

asio::awaitable<LinkResult<void>> write_message(TlsStream& stream, const json& message) {
    const FrameBytes frame = write_control_frame(message);
    std::error_code error;
    co_await asio::async_write(stream, asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return unexpected(network_error_from_io(error));
    }
    co_return LinkResult<void>{};
}

LinkError no_answer_waiting_for(const char* label) {
    return LinkError::Protocol{std::string("no answer waiting for ") + label};
}

// A frame read's outcome as a control message; the end of the stream is an error here.
LinkResult<json> message_or_closed(LinkResult<ControlMessage> read) {
    if (!read) {
        return unexpected(std::move(read).error());
    }
    ControlMessage message = std::move(read).value();
    if (!message) {
        return unexpected(LinkError::Network{"the receiver closed the connection"});
    }
    return std::move(*message);
}

// The next control message within the reply limit.
asio::awaitable<LinkResult<json>> read_control(TlsStream& stream, const char* label,
                                               std::chrono::milliseconds limit) {
    auto next = co_await within(limit, read_frame(stream));
    if (!next) {
        co_return unexpected(no_answer_waiting_for(label));
    }
    co_return message_or_closed(std::move(*next));
}

// The next message of a wait: what was read ahead first (kept messages, then a read still running),
// else the next one from the stream, each within the reply limit.
asio::awaitable<LinkResult<json>> next_message(TlsStream& stream, ReadAhead& ahead,
                                               const char* label, std::chrono::milliseconds limit) {
    if (!ahead.kept.empty()) {
        json message = std::move(ahead.kept.front());
        ahead.kept.pop_front();
        co_return message;
    }
    if (ahead.running) {
        auto outcome = co_await ahead.running->take_within(limit);
        ahead.running.reset();
        if (!outcome) {
            co_return unexpected(no_answer_waiting_for(label));
        }
        co_return message_or_closed(std::move(*outcome));
    }
    co_return co_await read_control(stream, label, limit);
}

// The fingerprint of the first certificate the receiver presented in this connection.
LinkResult<Fingerprint> receiver_fingerprint(TlsStream& stream) {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) {
        return unexpected(LinkError::Protocol{"the receiver sent no certificate"});
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0) {
        return unexpected(LinkError::Protocol{"the receiver sent no certificate"});
    }
    std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return cert_fingerprint(bytes);
}

json hello_message(const Identity& identity, const SessionConfig& config) {
    json hello{{"app", kAppText},     {"id", hex_prefix(identity.fingerprint, kSenderIdBytes)},
               {"name", config.name}, {"os", kOsText},
               {"t", "hello"},        {"v", kProtocolVersion}};
    if (config.password) {
        hello["password"] = *config.password;
    }
    return hello;
}

json offer_message(const SessionConfig& config, const std::string& codec) {
    json offer{{"bitrate", config.bitrate}, {"codec", codec},          {"fps", config.fps},
               {"height", config.height},   {"source", config.source}, {"t", "offer"},
               {"width", config.width}};
    if (config.audio_config) {
        offer["audio"] = json{{"channels", config.channels},
                              {"codec", "aac"},
                              {"config", *config.audio_config},
                              {"sample_rate", config.sample_rate}};
    }
    return offer;
}

json pair_message(const std::string& typed_code) {
    return json{{"sas", typed_code}, {"t", "pair"}};
}

// What the hello wait learnt about the receiver.
struct ReceiverHello {
    std::string name;
    std::string id;
    std::string codec;
};

// The whole handshake; runs on the strand that the session will use.
asio::awaitable<LinkResult<Session>> handshake(asio::strand<asio::any_io_executor> strand,
                                               Clock::time_point start,
                                               asio::ip::tcp::endpoint address,
                                               const Identity& identity, KnownReceivers& known,
                                               const SessionConfig& config, AskCode ask_code,
                                               std::optional<std::string> expected_id,
                                               ConnectSettings settings) {
    // 1-2. TCP within its limit from the call's start, without Nagle's delay.
    asio::ip::tcp::socket socket(strand);
    auto connected =
        co_await tcp_connect_within(socket, address, settings.tcp_connect - (Clock::now() - start));
    if (!connected) {
        co_return unexpected(LinkError::Network{"connecting timed out"});
    }
    if (*connected) {
        co_return unexpected(network_error_from_io(*connected));
    }
    std::error_code error;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    if (error) {
        co_return unexpected(network_error_from_io(error));
    }

    // 3-4. TLS with our certificate; any server certificate, handshake signatures checked.
    auto tls_context = build_client_tls_config(identity);
    if (!tls_context) {
        co_return unexpected(std::move(tls_context).error());
    }
    auto stream = std::make_shared<TlsStream>(std::move(socket), **tls_context);
    SSL_set_tlsext_host_name(stream->native_handle(), kServerName);
    auto shaken = co_await within(settings.tls_handshake, tls_handshake(*stream));
    if (!shaken) {
        co_return unexpected(LinkError::Network{"the TLS handshake timed out"});
    }
    if (*shaken) {
        co_return unexpected(network_error_from_io(*shaken));
    }

    // 5-6. The receiver's key, and the pin when we know whom we meant to reach.
    auto fingerprint = receiver_fingerprint(*stream);
    if (!fingerprint) {
        co_return unexpected(std::move(fingerprint).error());
    }
    if (expected_id) {
        const auto pinned = pinned_fingerprint(known, *expected_id);
        if (pinned && *pinned != *fingerprint) {
            co_return unexpected(LinkError::ReceiverChanged{});
        }
    }

    // 8-9. Hello both ways.
    if (auto written = co_await write_message(*stream, hello_message(identity, config)); !written) {
        co_return unexpected(std::move(written).error());
    }
    auto reply = co_await read_control(*stream, kHelloWait, settings.reply);
    if (!reply) {
        co_return unexpected(std::move(reply).error());
    }
    const std::string reply_type = message_type(*reply);
    if (reply_type == "reject") {
        co_return unexpected(LinkError::Refused{text_member(*reply, "reason")});
    }
    if (reply_type != "hello") {
        co_return unexpected(LinkError::Protocol{"expected hello, got " + reply_type});
    }
    ReceiverHello receiver;
    receiver.name = clean_receiver_name(text_member(*reply, "name"));
    receiver.codec = choose_codec(config.codecs, read_video_codecs(*reply));
    receiver.id =
        expected_id ? *expected_id : optional_text_member(*reply, "id").value_or(std::string());

    // 10. Admission, with as many pairing rounds as the receiver asks for. While the person types
    // a code the connection is read on; what was read then comes first, here and in the accept
    // wait.
    ReadAhead ahead;
    for (;;) {
        auto message = co_await next_message(*stream, ahead, kAdmissionWait, settings.reply);
        if (!message) {
            co_return unexpected(std::move(message).error());
        }
        const std::string type = message_type(*message);
        if (type == "ready") {
            if (!receiver.id.empty()) {
                if (auto stored =
                        remember_receiver(known, receiver.id, *fingerprint, receiver.name);
                    !stored) {
                    co_return unexpected(std::move(stored).error());
                }
            }
            break;
        }
        if (type == "reject") {
            co_return unexpected(LinkError::Refused{text_member(*message, "reason")});
        }
        if (type == "pair_result") {
            if (!flag_member(*message, "ok")) {
                co_return unexpected(LinkError::PairingFailed{text_member(*message, "reason")});
            }
            continue;
        }
        if (type == "pair_required") {
            const std::string code = pairing_code(*fingerprint, identity.fingerprint);
            PairingWait wait = co_await wait_for_pairing_code(
                strand, stream, *tls_context, ask_code, code, settings.pairing_poll, ahead);
            if (wait.error) {
                co_return unexpected(std::move(*wait.error));
            }
            if (!wait.typed) {
                continue;  // the receiver decided first; its message comes next
            }
            if (!*wait.typed) {
                co_return unexpected(LinkError::CodeRequired{});
            }
            const json pair = pair_message(**wait.typed);
            if (auto written = co_await write_message(*stream, pair); !written) {
                co_return unexpected(std::move(written).error());
            }
        }
    }

    // 11-12. Offer and accept.
    if (auto written = co_await write_message(*stream, offer_message(config, receiver.codec));
        !written) {
        co_return unexpected(std::move(written).error());
    }
    bool audio_accepted = false;
    for (;;) {
        auto message = co_await next_message(*stream, ahead, kAcceptWait, settings.reply);
        if (!message) {
            co_return unexpected(std::move(message).error());
        }
        const std::string type = message_type(*message);
        if (type == "accept") {
            audio_accepted = config.audio_config.has_value() && flag_member(*message, "audio");
            break;
        }
        if (type == "reject") {
            co_return unexpected(LinkError::Refused{text_member(*message, "reason")});
        }
    }

    // 13. Streaming.
    auto core = std::make_shared<detail::SessionCore>(strand, std::move(*tls_context),
                                                      std::move(stream), settings.session);
    core->receiver_id = std::move(receiver.id);
    core->receiver_name = std::move(receiver.name);
    core->codec = std::move(receiver.codec);
    core->audio_accepted = audio_accepted;
    detail::start_session_tasks(core);
    co_return Session(std::move(core));
}

}  // namespace

asio::awaitable<LinkResult<Session>> connect_session(asio::ip::tcp::endpoint address,
                                                     const Identity& identity,
                                                     KnownReceivers& known,
                                                     const SessionConfig& config, AskCode ask_code,
                                                     std::optional<std::string> expected_id,
                                                     ConnectSettings settings) {
    const auto start = Clock::now();
    try {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        // (co_spawn hands results over through a default value, which a LinkResult has not.)
        auto outcome = co_await asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<std::optional<LinkResult<Session>>> {
                co_return co_await handshake(strand, start, address, identity, known, config,
                                             std::move(ask_code), std::move(expected_id), settings);
            },
            asio::use_awaitable);
        if (!outcome) {
            co_return unexpected(LinkError::Protocol{"the handshake ended without a result"});
        }
        co_return std::move(*outcome);
    } catch (const std::exception& failure) {
        // Nothing here throws by design; should the runtime do so, it is still only an error.
        co_return unexpected(LinkError::Protocol{failure.what()});
    }
}

}  // namespace tovimar
