// libFuzzer target for the single-instance request: only the whole line "show\n" asks to show the
// window, only a beginning of it waits for more, and every other input is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/instance_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::shell;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const InstanceRequest request = read_instance_request(received);
    const bool whole = received == kShowRequest;
    const bool beginning = received.size() < kShowRequest.size() &&
                           received == kShowRequest.substr(0, received.size());
    if ((request == InstanceRequest::Show) != whole ||
        (request == InstanceRequest::Incomplete) != beginning) {
        std::abort();
    }
    return 0;
}
