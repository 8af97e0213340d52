// Which failed casts are reported, and how often.
#include "app/services/failure_report.hpp"

#include <gtest/gtest.h>

namespace tovimar::app::services {
namespace {

TEST(FailureReportGate, ReportsFiveKindsAtMostHourly) {
    FailureReportGate gate;
    const std::uint64_t t0 = 1'700'000'000;
    // Reports off, or a kind that is not ours: nothing, and the hour does not start.
    EXPECT_EQ(gate.consider(false, "encoder", "x", t0), std::nullopt);
    for (const char* kind : {"network", "stopped", "code_required", "receiver_changed", "busy"}) {
        EXPECT_EQ(gate.consider(true, kind, "x", t0), std::nullopt) << kind;
    }
    EXPECT_EQ(gate.consider(true, "capture", "the window closed", t0),
              "A cast failed: capture (the window closed)");
    EXPECT_EQ(gate.consider(true, "encoder", "x", t0 + 600), std::nullopt);
    EXPECT_EQ(gate.consider(true, "encoder", "x", t0 + 3660), "A cast failed: encoder (x)");
    // The clock set back a day: no time has passed.
    EXPECT_EQ(gate.consider(true, "other", "x", t0 + 3660 - 86400), std::nullopt);
    EXPECT_EQ(gate.consider(true, "other", "x", t0 + 3660 + 3599), std::nullopt);
    EXPECT_EQ(gate.consider(true, "no_picture", "x", t0 + 3660 + 3600),
              "A cast failed: no_picture (x)");
}

}  // namespace
}  // namespace tovimar::app::services
