// The boundary between the application and the cast engine: what one cast is asked to do
// (`CastConfig`), how it reports (`StatusCallback`, `CodeCallback`) and how it ends (`CastResult`:
// a `CastSummary`, or a `CastError` with a kind word and a user-facing message).
//
// The application builds a `CastConfig`, hands it to `start_cast_thread` (cast_handle.hpp) and
// later reads exactly one `CastResult`. Nothing here is process-wide: each cast owns its own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"
#include "core/link/connect.hpp"
#include "core/link/control_message.hpp"
#include "core/sender/cast_event.hpp"
#include "core/sender/encoder_choice.hpp"
#include "core/sender/stage_timing.hpp"

namespace tovimar {

// Which video formats the sender may offer. Only "H.264 only" changes what the engine does.
enum class CodecPreference : std::uint8_t {
    Automatic = 0,
    H264Only = 1,
    H265Preferred = 2,
};

// Every wait, poll period and limit of a cast. The defaults are the product's values; tests
// shorten them. Durations are in milliseconds unless a name says otherwise.
struct CastTimings {
    using ms = std::chrono::milliseconds;
    ms first_picture_limit{10'000};  // no first picture after this: "no_picture"
    ms first_picture_poll{50};       // how often the cast thread looks for the first picture size
    ms silent_stream_wait{1000};     // a running stream silent this long is cast at its size
    ms capture_poll{30};             // how often a running capture looks at its flags and the slot
    ms lost_source_poll{100};        // how often a lost source looks for a switch or a stop
    ms supervisor_poll{100};         // how often the supervisor looks for the end of the cast
    int loop_done_polls = 30;        // supervisor polls to wait for the cast thread's source loop
    ms lock_watch_period{500};       // how often the screen-lock state is asked
    ms pacing_max_sleep{100};        // the pacing thread never sleeps longer (it sees a stop)
    ms still_repeat_period{100};     // repeats slow to this period after eight in a row
    ms network_watch_poll{200};      // how often the network watch looks for a lost link
    ms reconnect_step{100};          // the reconnection waits look at the stop this often
    ms connect_stop_poll{100};       // the first connection looks at the stop this often
    std::vector<ms> reconnect_waits{ms{1000}, ms{2000}, ms{3000}, ms{5000}, ms{5000},
                                    ms{5000}, ms{5000}, ms{5000}, ms{5000}, ms{5000}};
    ms sound_retry_wait{1000};  // a sound capture that ended by itself is retried after this
    ms sound_retry_step{100};   // the retry wait looks at the stop this often
    ms finish_grace{5000};      // how long join waits after the result for the threads to end
    ConnectSettings link;       // the link's limits: connect, TLS, replies, silence, close
};

// One cast's configuration, built by the application and moved into the cast thread.
struct CastConfig {
    std::string sender_name;           // how the sender introduces itself
    std::filesystem::path config_dir;  // identity files and the paired-receiver store
    // Where the system's permission to share a screen or window is remembered between casts
    // (Wayland's ScreenCast portal); empty: the person is asked at every capture.
    std::filesystem::path share_token_file;
    std::optional<std::string> receiver_id;  // handed to the link's connect as given
    std::optional<std::string> password;     // the receiver's password, when one was given
    CaptureSource source;                    // what to cast first
    std::optional<std::chrono::milliseconds> time_limit;  // end by itself this long after the start
    asio::ip::tcp::endpoint receiver_addr;                // where the receiver listens
    std::uint32_t max_width = 1920;  // the box the first picture is fitted into
    std::uint32_t max_height = 1080;
    std::uint32_t fps = 30;             // target frame rate, at least 1
    std::uint32_t bitrate = 8'000'000;  // starting and largest video bitrate, bit/s
    bool send_audio = true;
    CodecPreference codec = CodecPreference::Automatic;
    std::uint8_t encoder = kAutomaticEncoder;  // a Backend value, or 255 for automatic
    CastTimings timings;                       // the product's values unless a test shortens them
};

// Why a cast failed: a short kind word ("no_picture", "capture", "encoder", "network", "protocol",
// "code_required", "receiver_changed", "stopped", "other", or the receiver's own reason word) and a
// message for the user.
struct CastError {
    std::string kind;
    std::string message;
    friend bool operator==(const CastError&, const CastError&) = default;
};

// Both texts are taken as given: literals, or a message already built (moved in).
inline CastError make_cast_error(std::string kind, std::string message) {
    return CastError{std::move(kind), std::move(message)};
}

// What a cast that ended without an error did.
struct CastSummary {
    std::optional<ReceiverStats> receiver_stats;  // the last statistics the receiver sent
    std::vector<double> encode_latencies_ms;      // ascending; one per encoded video packet
    std::string encoder;                          // "amf", "nvenc", "qsv", "x264", or empty
    std::string end_reason;                       // the same reason as in Ended
    std::uint64_t video_packets_sent = 0;
    std::uint64_t video_packets_dropped = 0;
    std::uint64_t repeated_frames = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t video_bytes = 0;
    double duration_s = 0.0;  // from the streaming start to the building of the summary
    std::uint64_t frames_arrived = 0;
    std::uint64_t frames_taken = 0;
    std::uint64_t audio_packets = 0;
    std::uint32_t final_bitrate = 0;
    std::uint32_t bitrate_changes = 0;
    // Where a new picture's time went inside the sender, p50/p95 per stage (stage_timing.hpp).
    std::vector<StageFigures> stage_timings;
};

using CastResult = Result<CastSummary, CastError>;

// Called on several engine threads, possibly at once, sometimes with engine locks held: it must
// return promptly and must not wait for the engine (request_stop/request_switch are allowed).
using StatusCallback = std::function<void(CastEvent)>;

// Called during the first connection with the pairing code, on a thread of the link's own; returns
// the code the user typed, or nothing to give up. It may block. When the receiver goes away or the
// cast stops meanwhile, the cast goes on to its end without waiting for it, so it must own (or
// share) whatever it uses, and should return soon once its cast has ended.
using CodeCallback = std::function<std::optional<std::string>(const std::string& pairing_code)>;

// Refuses a configuration the engine cannot run: a frame rate of 0, a box side below 2 pixels or a
// bitrate of 0 (each would divide by zero or give an empty picture).
Result<void, CastError> check_cast_config(const CastConfig& config);

}  // namespace tovimar
