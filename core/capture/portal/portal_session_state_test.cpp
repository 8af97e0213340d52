#include "core/capture/portal/portal_session_state.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

constexpr const char* kFirst = "/org/freedesktop/portal/desktop/session/1_42/tovimar_1";
constexpr const char* kSecond = "/org/freedesktop/portal/desktop/session/1_42/tovimar_2";

TEST(PortalSessionState, ASessionAfterOneThePortalClosedStartsOpen) {
    PortalSessionState state;
    state.begin(kFirst);
    EXPECT_FALSE(state.closed());
    state.closed_by_portal(kFirst);
    EXPECT_TRUE(state.closed());

    // The retry's session is open, and a late or repeated word of the first one's end is not its.
    state.begin(kSecond);
    EXPECT_FALSE(state.closed());
    state.closed_by_portal(kFirst);
    EXPECT_FALSE(state.closed());
    state.closed_by_portal(kSecond);
    EXPECT_TRUE(state.closed());

    state.end();
    EXPECT_FALSE(state.closed());
    EXPECT_TRUE(state.handle().empty());
    state.closed_by_portal("");  // no session: nothing to end
    EXPECT_FALSE(state.closed());
}

}  // namespace
}  // namespace tovimar
