// Uploads to the maker's web service through the system's curl program: one POST of a body file,
// first to the primary host and, when that attempt fails, to the fallback host.
//
// Any HTTP status is a completed request; which statuses count as success is the caller's
// business. Every curl run starts with "--disable" so that a user's ~/.curlrc (an "insecure" line,
// a proxy) never changes what the program does. Each call writes its body to a file of its own,
// created with mode 0600 under a unique name in the work folder, so that overlapping uploads never
// send each other's body; the file is gone when the call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/deployment/deployment.hpp"
#include "app/services/program_run.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // everything before curl's last line feed, UTF-8 with replacement
};

// A request without a usable answer (Network, with its reason), or an answer whose status the
// caller did not accept (Status).
struct SubmitError {
    enum class Kind { Network, Status };
    Kind kind = Kind::Network;
    std::string text;          // Network
    std::uint16_t status = 0;  // Status

    static SubmitError network(std::string why) { return {Kind::Network, std::move(why), 0}; }
    static SubmitError status_of(std::uint16_t code) { return {Kind::Status, {}, code}; }
};

using PostOutcome = Result<HttpReply, SubmitError>;

// The answer of a POST is bounded: anything longer is not an answer of the maker's service.
inline constexpr std::size_t kMaxPostAnswerBytes = 1024 * 1024;

// POSTs the body to path (starting with "/") at the primary, then the fallback base address of
// `where`. header_lines are complete lines ("Name: value") sent after the Content-Type header.
// A requested `stop` ends a running curl by its process id and tries no further address: the
// request then fails with Network(kStoppedText), whatever the service would have answered.
PostOutcome post_via_curl(const Deployment& where, const std::string& path,
                          const std::string& content_type,
                          const std::vector<std::string>& header_lines, const std::string& body,
                          const std::filesystem::path& work_folder,
                          const StopSignal* stop = nullptr);

// What curl wrote for an answer (the body, a line feed, then the status code as its last line),
// read into the status and the body; nothing when the last line is not a status code.
std::optional<HttpReply> read_curl_answer(std::string_view output);

// The debug forms the log uses for a whole outcome: Network("text"), Status(429), (200, "body"),
// Ok((200, "body")), Err(Network("text")).
std::string debug_text(const SubmitError& error);
std::string debug_text(const HttpReply& reply);
std::string debug_text(const PostOutcome& outcome);

// "exit code: N", or "exit code: 0x..." when the code's highest bit is set; for a run ended by a
// signal, "signal N".
std::string exit_status_text(bool exited, int exit_code, int signal);

}  // namespace tovimar::app::services
