/*
 * Checks BitrateController with table-driven scenarios. Each scenario creates a controller at
 * created_ms and replays groups of drops and steps in order, with every instant measured from one
 * shared base. Each step's result is compared to the expected Step, and a failure is labelled with
 * the scenario name, step index and time. A second test checks the minimum formula and that a
 * decrease from the largest 32-bit bitrate stays in range.
 */
#include "core/sender/bitrate_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovimar {
namespace {

using Instant = BitrateController::Instant;

// One line of a scenario: a drop at `at_ms`, or a step at `at_ms` that must give `expected`.
struct Event {
    enum Kind { Drop, Step } kind;
    std::int64_t at_ms;
    bool changed = false;
    std::uint32_t bitrate = 0;
};

// Brace initialisation leaves changed and bitrate at their defaults, which are never compared for
// drops.
Event drop(std::int64_t at_ms) {
    return {Event::Drop, at_ms};
}
Event step(std::int64_t at_ms, bool changed, std::uint32_t bitrate) {
    return {Event::Step, at_ms, changed, bitrate};
}
// Six drops 100 ms apart, the last one at `last_ms`.
std::vector<Event> six_drops(std::int64_t last_ms) {
    std::vector<Event> events;
    // Counting i down from 5 emits the drops oldest first: for last_ms 3'500 they fall at 3'000,
    // 3'100 and so on up to 3'500. This matches the oldest-first order the controller's deque
    // expects.
    for (std::int64_t i = 5; i >= 0; --i) {
        events.push_back(drop(last_ms - i * 100));
    }
    return events;
}

struct Scenario {
    std::string name;
    std::uint32_t max;
    // A negative value places the last change 10 s before the first event, so the 3 s spacing does
    // not hold back the first decision.
    std::int64_t created_ms;
    std::vector<std::vector<Event>> events;  // groups, run in order
};

TEST(BitrateController, Scenarios) {
    // The decreases run 8'000'000, 5'600'000, 3'920'000, 2'744'000 and 1'920'800. Then 70 % gives
    // 1'344'560, which is raised to the 1'500'000 minimum. At the minimum, further drops change
    // nothing. In the quiet scenario, 19 whole seconds after the change at 500 ms is too few. At
    // 20 s the bitrate rises 5'600'000 → 6'440'000 → 7'406'000, then to 8'516'900, which is
    // clamped to 8'000'000.
    const std::vector<Scenario> scenarios = {
        {"six drops within 4 s step down to the minimum and no further",
         8'000'000,
         0,
         {six_drops(3'500),
          {step(3'500, true, 5'600'000)},
          six_drops(7'000),
          {step(7'000, true, 3'920'000)},
          six_drops(10'500),
          {step(10'500, true, 2'744'000)},
          six_drops(14'000),
          {step(14'000, true, 1'920'800)},
          six_drops(17'500),
          {step(17'500, true, 1'500'000)},
          six_drops(21'000),
          {step(21'000, false, 1'500'000)}}},
        {"five drops change nothing; a sixth after the first has aged out neither",
         8'000'000,
         -10'000,
         {{drop(0), drop(1'000), drop(2'000), drop(3'000), drop(3'500)},
          {step(3'500, false, 8'000'000)},
          {drop(4'500), step(4'500, false, 8'000'000)}}},
        {"a drop exactly 4 s old still counts",
         8'000'000,
         -10'000,
         {{drop(0), drop(500), drop(1'000), drop(1'500), drop(2'000), drop(4'000)},
          {step(4'000, true, 5'600'000)}}},
        {"after a decrease six new drops are needed",
         8'000'000,
         -10'000,
         {six_drops(500),
          {step(500, true, 5'600'000)},
          {drop(1'000), drop(1'500), drop(2'000), drop(2'500), drop(3'000)},
          {step(4'000, false, 5'600'000)},
          {drop(4'000), step(4'000, true, 3'920'000)}}},
        {"quiet for 20 s raises by 15 % up to the maximum",
         8'000'000,
         -10'000,
         {six_drops(500),
          {step(500, true, 5'600'000)},
          {step(20'499, false, 5'600'000), step(20'500, true, 6'440'000)},
          {step(40'499, false, 6'440'000), step(40'500, true, 7'406'000)},
          {step(60'500, true, 8'000'000)},
          {step(80'500, false, 8'000'000), step(200'000, false, 8'000'000)}}},
        {"no drop at all never changes the bitrate",
         8'000'000,
         0,
         {{step(0, false, 8'000'000), step(3'000, false, 8'000'000), step(20'000, false, 8'000'000),
           step(100'000, false, 8'000'000)}}},
        {"below 1.5 Mbit/s the minimum is the maximum",
         1'000'000,
         0,
         {six_drops(10'000), {step(10'000, false, 1'000'000)}}},
        {"drops soon after a change act once 3 s have passed, if still in the window",
         8'000'000,
         0,
         {six_drops(3'500),
          {step(3'500, true, 5'600'000)},
          six_drops(4'500),
          {step(4'500, false, 5'600'000), step(6'499, false, 5'600'000)},
          {step(6'500, true, 3'920'000)},
          six_drops(7'000),
          {step(11'100, false, 3'920'000)}}},  // all older than 4 s by then
    };
    // A default-constructed instant serves as time zero; only differences between instants reach
    // the controller.
    const Instant base{};
    for (const auto& scenario : scenarios) {
        BitrateController controller(scenario.max,
                                     base + std::chrono::milliseconds(scenario.created_ms));
        // Counts only steps, not drops, so the failure message names the n-th step of the
        // scenario.
        int line = 0;
        for (const auto& group : scenario.events) {
            for (const auto& event : group) {
                const Instant at = base + std::chrono::milliseconds(event.at_ms);
                if (event.kind == Event::Drop) {
                    controller.record_drop(at);
                    continue;
                }
                EXPECT_EQ(bitrate_controller_step(controller, at),
                          (BitrateController::Step{event.changed, event.bitrate}))
                    << scenario.name << ", step " << line << " at " << event.at_ms << " ms";
                ++line;
            }
        }
    }
}

TEST(BitrateController, MinimumIsASixthButAtLeastOneAndAHalfMegabit) {
    const Instant now{};
    // The arithmetic uses integer division. 8'000'000 / 6 is 1'333'333, below the floor, so the
    // minimum becomes 1'500'000. 50'000'001 / 6 truncates to 8'333'333. For 1'000'000 the floor
    // would exceed the maximum, so the minimum is the maximum.
    EXPECT_EQ(BitrateController(8'000'000, now).min(), 1'500'000u);
    EXPECT_EQ(BitrateController(12'000'000, now).min(), 2'000'000u);
    EXPECT_EQ(BitrateController(50'000'001, now).min(), 8'333'333u);
    EXPECT_EQ(BitrateController(1'000'000, now).min(), 1'000'000u);
    // The largest configured bitrate stays inside 32 bits through every step.
    BitrateController largest(4'294'967'295u, now);
    // Six drops at the same instant count as six, because the deque keeps duplicate times.
    for (int i = 0; i < 6; ++i) {
        largest.record_drop(now + std::chrono::seconds(3));
    }
    // Three whole seconds after creation meets the spacing rule. 4'294'967'295 × 7 =
    // 30'064'771'065 overflows 32 bits, but it is computed in 64 bits and divided by 10 to give
    // 3'006'477'106.
    EXPECT_EQ(largest.step(now + std::chrono::seconds(3)),
              (BitrateController::Step{true, 3'006'477'106u}));
}

}  // namespace
}  // namespace tovimar
