// A randomised, seeded soak: many short casts against the receiver double, each meeting one fault
// at a random moment. Every cast must end with exactly one result that matches its fault (and one
// Ended, the last event), within a bound, and leave no thread behind.
//
// TOVIMAR_SOAK_SEED and TOVIMAR_SOAK_CASTS repeat a run or make it longer; the seed is printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "core/encode/row_pool.hpp"
#include "core/sender/testing/network_fault_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::NetworkFaultTest;

// Longest a cast may take from its fault to its result; anything longer counts as a hang.
constexpr auto kResultBound = 15s;

enum class Fault {
    Stop,      // the user stops
    Replaced,  // the receiver's three end reasons
    ReceiverStopped,
    StoppedByReceiver,
    OtherBye,         // a "bye" with another reason: reconnect, then stop
    CloseConnection,  // FIN: reconnect, then stop
    ResetConnection,  // RST: reconnect, then stop
    StopReading,      // the receiver stops reading, then the user stops
    Gone,             // the receiver goes away for good: "network" after ten attempts
};
constexpr int kFaults = 9;

const char* fault_name(Fault fault) {
    static const char* const names[kFaults] = {
        "stop",         "replaced",          "receiver_stopped", "stopped_by_receiver",
        "other bye",    "closed connection", "reset connection", "stops reading",
        "receiver gone"};
    return names[static_cast<int>(fault)];
}

std::uint32_t soak_seed() {
    const char* given = std::getenv("TOVIMAR_SOAK_SEED");
    return given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 20261213u;
}

int soak_casts() {
    const char* given = std::getenv("TOVIMAR_SOAK_CASTS");
    return given ? std::atoi(given) : 16;
}

class Soak : public NetworkFaultTest {
  protected:
    // One cast with one fault; the receiver is made afresh (its key stays the same).
    void run_one(Fault fault, std::chrono::milliseconds moment, std::chrono::milliseconds linger) {
        SCOPED_TRACE(std::string("fault: ") + fault_name(fault) + ", at " +
                     std::to_string(moment.count()) + " ms");
        const int threads_before = testing::thread_count();
        test_receiver::Options options;
        options.key_folder = folder.path() / "receiver-key";
        options.stats_interval = 200ms;
        receiver = std::make_unique<test_receiver::TestReceiver>(options);
        EventLog log;
        CastConfig c = config();
        c.timings.link.session.close_limit = 500ms;
        std::optional<CastHandle> cast = start_cast_thread(c, log.callback(), nullptr, platform());
        // A cast that an assertion leaves behind is still stopped and waited for.
        struct StopOnExit {
            std::optional<CastHandle>& cast;
            ~StopOnExit() {
                if (cast) {
                    request_stop(cast->stop);
                    (void)join_cast_thread(std::move(*cast));
                }
            }
        } stop_on_exit{cast};
        ASSERT_TRUE(log.wait_for<cast_event::Casting>());
        std::this_thread::sleep_for(moment);

        const StopFlag stop = cast->stop;
        std::string expected_end = "stopped";
        std::uint64_t expected_reconnects = 0;
        bool expect_error = false;
        switch (fault) {
            case Fault::Stop:
                request_stop(stop);
                break;
            case Fault::Replaced:
            case Fault::ReceiverStopped:
            case Fault::StoppedByReceiver:
                expected_end = fault_name(fault);
                receiver->send_bye(expected_end);
                break;
            case Fault::OtherBye:
            case Fault::CloseConnection:
            case Fault::ResetConnection:
                if (fault == Fault::OtherBye) {
                    receiver->send_bye("going_away");
                } else if (fault == Fault::CloseConnection) {
                    receiver->close_connection();
                } else {
                    receiver->reset_connection();
                }
                ASSERT_TRUE(log.wait_for<cast_event::Reconnected>(kResultBound));
                std::this_thread::sleep_for(linger);
                request_stop(stop);
                expected_reconnects = 1;
                break;
            case Fault::StopReading:
                receiver->set_reading(false);
                std::this_thread::sleep_for(linger);
                request_stop(stop);
                break;
            case Fault::Gone:
                receiver->stop();
                expected_end = "the receiver could not be reached again";
                expect_error = true;
                break;
        }

        auto began = std::chrono::steady_clock::now();
        CastResult result = join_cast_thread(std::move(*cast));
        cast.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - began, kResultBound);
        if (expect_error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), make_cast_error("network", expected_end));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->end_reason, expected_end);
            EXPECT_EQ(result->reconnects, expected_reconnects);
        }
        const std::vector<CastEvent> all = log.events();
        EXPECT_EQ(EventLog::count_in<cast_event::Ended>(all), 1);
        EXPECT_EQ(all.back(), CastEvent(cast_event::Ended{expected_end}));

        receiver.reset();
        bool settled = false;
        for (int i = 0; i < 150 && !settled; ++i) {
            settled = testing::thread_count() <= threads_before;
            if (!settled) {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(settled) << testing::thread_count() << " threads, " << threads_before
                             << " before the cast: " << testing::thread_names();
    }
};

TEST_F(Soak, EveryCastEndsOnceAsItsFaultSaysAndLeavesNoThreadBehind) {
    const std::uint32_t seed = soak_seed();
    const int casts = soak_casts();
    std::printf("soak: seed %u, %d casts (TOVIMAR_SOAK_SEED, TOVIMAR_SOAK_CASTS)\n", seed, casts);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    script_pictures(casts * 10);
    (void)shared_row_pool();  // the scaler's process-wide workers are not the cast's threads
    for (int i = 0; i < casts && !HasFatalFailure(); ++i) {
        const auto fault = static_cast<Fault>(random() % kFaults);
        const auto moment = std::chrono::milliseconds(random() % 400);
        const auto linger = std::chrono::milliseconds(random() % 300);
        SCOPED_TRACE("cast " + std::to_string(i + 1));
        std::printf("soak: cast %d, %s at %lld ms\n", i + 1, fault_name(fault),
                    static_cast<long long>(moment.count()));
        std::fflush(stdout);
        run_one(fault, moment, linger);
    }
}

}  // namespace
}  // namespace tovimar
