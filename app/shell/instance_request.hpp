// What a second start sends the first program on the single-instance socket: one line, "show\n",
// asking it to show its window. Anything else is not a request of ours and is dropped.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovimar::app::shell {

// The request and the first program's answer.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAnswer = "ok\n";
// More bytes than a request has are never read.
inline constexpr std::size_t kMaxInstanceRequestBytes = 16;

enum class InstanceRequest {
    Show,        // the whole request
    Incomplete,  // the beginning of the request: more bytes may follow
    Unknown,     // not a request of ours
};

// What the bytes received so far on one connection ask for.
InstanceRequest read_instance_request(std::string_view received);

}  // namespace tovimar::app::shell
