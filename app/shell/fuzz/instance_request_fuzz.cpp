// libFuzzer target for the single-instance request: only the whole line "show\n" asks to show the
// window, only a beginning of it waits for more, and every other input is a stranger's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovimar::app::shell;
    constexpr std::string_view kShow = "show\n";
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const InstanceRequest request = read_instance_request(received);
    const bool whole = received == kShow;
    const bool beginning =
        received.size() < kShow.size() && received == kShow.substr(0, received.size());
    if ((request == InstanceRequest::show) != whole ||
        (request == InstanceRequest::incomplete) != beginning) {
        std::abort();
    }
    return 0;
}
