// libFuzzer target for reading what curl wrote for an answer (the body, then the status code on
// the last line): an answer is a status and a body, or unreadable, never a crash; the body is
// UTF-8 and comes from the answer's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/curl_post.hpp"
#include "app/services/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::services;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::optional<HttpReply> reply = read_curl_answer(output);
    if (reply &&
        (utf8_lossy(reply->body) != reply->body || !utf8_lossy(output).starts_with(reply->body))) {
        std::abort();
    }
    return 0;
}
