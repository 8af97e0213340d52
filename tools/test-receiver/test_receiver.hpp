// TestReceiver: a receiver double that senders can be tested against, in-process or from the
// command line.
//
// It is a real TLS 1.3/1.2 server on loopback with a stable key of its own. It answers the
// handshake the way a receiver application does (hello, admission in open, ask or pin mode with an
// optional password, offer and accept), reads video and audio frames, decodes the video with
// libavcodec, and sends "stats", "keyframe" and "bye" when told to. It can also be told to
// misbehave: refuse, stay silent, stop reading, close the connection, present another key, or send
// frames that are too large or not JSON. Everything it sees is recorded and can be waited for.
//
// Threads: the server runs on one thread of its own; every public function may be called from any
// thread. The observations are snapshots taken under a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/link/identity.hpp"
#include "tools/test-receiver/picture_decoder.hpp"

namespace tovimar::test_receiver {

enum class PairMode { Open, Ask, Pin };

// A frame that breaks the protocol, for tests of the sender's reader.
enum class BadFrame {
    None,
    Oversize,  // a control frame header announcing 65,537 bytes
    NotJson,   // a control frame whose text is not JSON
};

// Where the receiver goes quiet (it keeps the connection open and answers nothing more).
enum class SilentAt {
    Never,
    TlsHandshake,  // accepts TCP, never answers the TLS handshake
    Hello,         // completes TLS, never answers the hello
    Admission,     // answers the hello, never admits
    Accept,        // admits, never answers the offer
    Streaming,     // accepts, then never sends anything (no "stats")
};

struct Options {
    std::string id = "test-receiver";  // hello "id"; empty leaves the member out
    std::string name = "Test Receiver";
    // hello "video"; nothing leaves the member out.
    std::optional<std::vector<std::string>> video = std::vector<std::string>{"h264"};
    PairMode pair = PairMode::Open;
    bool approve = true;                        // ask mode: admit, else reject "approval_needed"
    int pair_rounds = 1;                        // pin mode: pairing rounds before "ready"
    std::optional<std::string> expected_code;   // pin mode: the code to expect (default: computed)
    bool remember_senders = true;               // a sender paired once is admitted at once later
    std::optional<std::string> password;        // required password, else reject "wrong_password"
    bool accept_audio = true;                   // "accept" "audio" when sound is offered
    std::optional<std::string> refuse_hello;    // answer the hello with "reject" and this reason
    std::optional<std::string> refuse_offer;    // answer the offer with "reject" and this reason
    std::optional<nlohmann::json> first_reply;  // send this instead of the hello reply
    SilentAt silent_at = SilentAt::Never;
    BadFrame bad_frame_instead_of_hello = BadFrame::None;
    bool stop_reading = false;                 // once streaming, read nothing (until resumed)
    std::optional<std::string> bye_on_accept;  // right after "accept", "bye" with this reason
    bool close_on_accept = false;              // right after "accept", end the connection (FIN)
    bool other_key = false;                    // present a second key instead of the stable one
    // Speak TLS 1.2 at most (its server signature travels in the clear, where a test can spoil it).
    bool tls12_only = false;
    // Present this certificate and key (DER) instead of its own, e.g. an expired one.
    std::optional<Identity> certificate;
    // While streaming, a "stats" message this often (a real receiver is never silent for 10 s);
    // zero sends none.
    std::chrono::milliseconds stats_interval{1000};
    // Where it listens: loopback, or an address of a private network that a test built.
    asio::ip::address listen_address = asio::ip::address_v4::loopback();
    // Where the stable key lives; empty: a temporary folder removed with the receiver.
    std::filesystem::path key_folder;
    // When set, the received video is appended here as a raw .h264/.h265 stream.
    std::filesystem::path save_video;
    // Receives one line of text for everything that happens (the command-line program prints it).
    std::function<void(const std::string&)> on_line;
};

struct VideoFrame {
    std::uint64_t pts = 0;
    bool key = false;
    std::size_t size = 0;  // bytes of the access unit
};

struct AudioFrame {
    std::uint64_t pts = 0;
    std::size_t size = 0;
};

// Everything the receiver has seen, over all connections since it started.
struct Observations {
    int connections = 0;                            // TCP connections accepted
    int tls_handshakes = 0;                         // TLS handshakes completed
    std::optional<nlohmann::json> hello;            // the last hello received
    std::optional<nlohmann::json> offer;            // the last offer received
    std::vector<std::string> pair_codes;            // the "sas" of every "pair" received
    std::string shown_code;                         // the pairing code it showed last (pin mode)
    std::optional<Fingerprint> sender_fingerprint;  // key of the last client certificate
    std::vector<VideoFrame> video;
    std::vector<AudioFrame> audio;
    int pings = 0;
    std::vector<std::chrono::steady_clock::time_point> ping_times;
    std::optional<std::string> bye_reason;  // the sender's "bye"
    // What arrived while streaming, in order: "video", "audio", "ping", "bye", "other", then
    // "tls-close" (the TLS closing message) or "tcp-close" (the connection ended without it).
    std::vector<std::string> stream_log;
    int decoded_pictures = 0;
    std::optional<Picture> first_picture;  // the first decoded in this receiver's life
    std::optional<Picture> last_picture;
    std::vector<std::string> decode_errors;
    bool connection_open = false;  // a connection is currently open
};

class TestReceiver {
  public:
    // Starts listening on the options' address (127.0.0.1 unless given) at the port (0: any free
    // port).
    explicit TestReceiver(Options options = {}, std::uint16_t port = 0);
    ~TestReceiver();
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    std::uint16_t port() const;
    asio::ip::tcp::endpoint endpoint() const;
    // The fingerprint of the key it presents now (the stable one, or the other one).
    Fingerprint fingerprint() const;
    // The pairing code it computes for a sender key (the same code a pin-mode screen shows).
    std::string code_for(const Fingerprint& sender) const;

    // Changes the options for what comes next (the current connection included where it applies).
    void update(const std::function<void(Options&)>& change);

    // Messages to the connected sender (ignored when none is connected).
    void send_stats(std::int64_t decode_ms, std::uint64_t dropped, double fps);
    void request_keyframe();
    void send_bye(const std::string& reason);
    void send_control(const nlohmann::json& message);
    void send_bad_frame(BadFrame kind);
    // Ends the current connection at once with a TCP FIN, without the TLS closing message.
    void close_connection();
    // Ends the current connection with a TCP FIN once what was sent before has been written.
    void close_connection_when_sent();
    // Drops the current connection at once with a TCP reset.
    void reset_connection();
    // Stops or resumes reading the current connection.
    void set_reading(bool reading);

    Observations observations() const;
    // Waits until the condition holds on the observations, at most timeout; true when it held.
    bool wait_until(const std::function<bool(const Observations&)>& condition,
                    std::chrono::milliseconds timeout) const;

    // Stops listening and closes every connection; restart() listens again on the same port with
    // the same key, keeping the observations.
    void stop();
    void restart();

  private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tovimar::test_receiver
