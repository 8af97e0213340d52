/*
 * Classifies the bytes from one connection by exact comparison with kShowRequest. A strict prefix,
 * including the empty text, is Incomplete, and anything else is Unknown.
 */
#include "app/shell/instance_request.hpp"

namespace tovimar::app::shell {

InstanceRequest read_instance_request(std::string_view received) {
    if (received == kShowRequest) {
        return InstanceRequest::Show;
    }
    if (received.size() < kShowRequest.size() && kShowRequest.starts_with(received)) {
        return InstanceRequest::Incomplete;
    }
    return InstanceRequest::Unknown;
}

}  // namespace tovimar::app::shell
