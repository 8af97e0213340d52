// Receiver discovery: which receivers are on the local network right now.
//
// Receivers announce themselves by DNS-SD under "_tovimar._tcp.local."; their TXT record says who
// they are ("id", "name") and what they ask of a sender they have not paired with ("pair", "pw"),
// plus a model and the receiver application's version for display. The sender only browses, never
// announces. browse_receivers listens for the whole time it is given (answers are collected until
// the deadline, not until the first one) and returns one record per receiver id, from that
// receiver's newest answer, in the order of the last answer per id.
//
// The record building is plain functions over a ServiceAnswer, so it is the same on every platform
// and testable without a daemon; the daemon itself sits behind ServiceBrowser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/link/link_error.hpp"
#include "core/link/service_browser.hpp"

namespace tovimar {

// The DNS-SD service type receivers announce.
inline constexpr std::string_view kReceiverServiceType = "_tovimar._tcp.local.";
// How long the page's receiver list and a tray-started cast browse: long enough for every receiver
// on a home network to answer, short enough that the user sees the list within 3 seconds.
inline constexpr std::chrono::milliseconds kReceiverBrowseTime{3000};
// Longest model or version text kept for display, in characters.
inline constexpr std::size_t kCleanTxtMaxChars = 40;

// What a receiver asks of a sender it has not paired with yet.
enum class PairMode : std::uint8_t {
    Open = 0,  // nothing
    Ask = 1,   // someone accepts the sender on the receiver's screen
    Pin = 2,   // the receiver shows a six-digit pairing code the first time
};

// "Open", "Ask" or "Pin".
std::string_view pair_mode_name(PairMode mode);

// The TXT value of "pair" (exact bytes) as a PairMode: "ask", "pin", anything else or none is Open.
PairMode pair_mode_from_txt(const std::optional<std::string>& value);

// One receiver found on the network.
struct DiscoveredReceiver {
    // TXT "id" when present (even empty), else the service's full instance name.
    std::string id;
    // TXT "name" cleaned by clean_receiver_name; when that leaves nothing (or there is no such
    // key), the instance label cleaned the same way; may be empty.
    std::string name;
    // As the browser handed them over (no order promised); may be empty.
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    PairMode pair = PairMode::Open;
    // True only when TXT "pw" is exactly "1".
    bool password_required = false;
    std::optional<std::string> model;  // cleaned TXT "model"
    std::optional<std::string> app;    // cleaned TXT "app", the receiver application's version

    bool operator==(const DiscoveredReceiver&) const = default;
};

// The TXT value of `key` as text: keys match without regard to ASCII case (DNS-SD keys are
// case-insensitive) and the first occurrence counts; a bare key (no "=") has the empty value; bytes
// that are not UTF-8 become U+FFFD. None when the key is absent.
std::optional<std::string> txt_value(const ServiceAnswer& service, std::string_view key);

// The TXT value of `key` made fit for display: white space trimmed at both ends, then control
// characters (U+0000-U+001F, U+007F-U+009F) dropped and the rest cut after 40 characters. Blanks
// that stood next to a dropped control character stay. None when the key is absent or nothing but
// blanks is left.
std::optional<std::string> clean_txt_value(const ServiceAnswer& service, std::string_view key);

// The receiver record one answer describes.
DiscoveredReceiver receiver_from_answer(const ServiceAnswer& service);

// Puts `receiver` at the end of `list`, replacing every record with the same id (byte-equal).
void keep_newest_per_id(std::vector<DiscoveredReceiver>& list, DiscoveredReceiver receiver);

// Browses for receivers for the whole `timeout` and returns them (possibly none). Fails only with
// LinkError::Network, carrying the browser's text, when the browser cannot start or the browse
// cannot begin. Blocks the calling thread throughout; run it on a worker.
LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(std::chrono::milliseconds timeout);

// The same through another browser (another platform's, or a stand-in).
LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const ServiceBrowserFactory& start_browser);

// Browses as above, but ends early, with what was found so far, once `stop_requested` answers true
// (it is asked several times a second).
LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const std::function<bool()>& stop_requested);
LinkResult<std::vector<DiscoveredReceiver>> browse_receivers(
    std::chrono::milliseconds timeout, const ServiceBrowserFactory& start_browser,
    const std::function<bool()>& stop_requested);

}  // namespace tovimar
