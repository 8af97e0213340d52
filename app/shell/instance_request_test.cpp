/*
 * Checks read_instance_request against a table of inputs, each paired with the answer expected.
 */
#include "app/shell/instance_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovimar::app::shell {
namespace {

// The empty text is Incomplete because it is a prefix of the request. Anything after the newline,
// even a NUL, makes the input Unknown.
TEST(InstanceRequest, OnlyTheWholeLineAsksToShow) {
    using namespace std::string_literals;
    const struct {
        // A std::string built with the s suffix keeps the NUL in "show\n\0junk".
        std::string received;
        InstanceRequest request;
    } cases[] = {
        {"show\n", InstanceRequest::Show},
        {"", InstanceRequest::Incomplete},
        {"sho", InstanceRequest::Incomplete},
        {"show", InstanceRequest::Incomplete},
        {"show\n\0junk"s, InstanceRequest::Unknown},
        {"show\nshow\n", InstanceRequest::Unknown},
        {"SHOW\n", InstanceRequest::Unknown},
        {"show\r\n", InstanceRequest::Unknown},
        {"x", InstanceRequest::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_instance_request(c.received), c.request)
            << testing::PrintToString(c.received);
    }
}

}  // namespace
}  // namespace tovimar::app::shell
