// How soon the user sees a receiver. The browse itself always lasts its whole time (3 s in the
// product), so what matters is when the first answer arrives inside it: from an already known
// receiver, and from one that starts announcing just as the browse begins. Also the cost of turning
// one answer into a receiver record, which runs for every answer on the network.
//
// The timing benchmarks need real mDNS, so they run only inside the private network of
// scripts/lib/netns.sh (they skip otherwise), on one command line:
//   bash -c '. scripts/lib/netns.sh && trap netns_stop EXIT && netns_start &&
//     ip netns exec "$NETNS_SENDER" env DBUS_SYSTEM_BUS_ADDRESS="$NETNS_SENDER_BUS"
//     TOVIMAR_NETNS_RECEIVER_EXEC="$NETNS_RECEIVER_EXEC" build/normal/bench/discovery_bench'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/link/avahi_browser.hpp"
#include "core/link/discovery.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Longest wait for one answer: the product's browse time.
constexpr auto kAnswerWait = tovimar::kReceiverBrowseTime;
// How long a withdrawn receiver may still be answered from the sender's cache.
constexpr auto kWithdrawalWait = 2s;

void BM_ReceiverFromAnswer(benchmark::State& state) {
    tovimar::ServiceAnswer answer;
    answer.instance_label = "Living Room TV";
    answer.full_name = "Living Room TV._tovimar._tcp.local.";
    answer.addresses = {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f%wlan0"};
    answer.port = 47600;
    answer.txt = {"id=3f2a9c0d1e7b4a55",
                  "name=Living Room TV",
                  "pair=pin",
                  "pw=1",
                  "model= Bravia XR-65A80L ",
                  "app=2.4.1"};
    for (auto _ : state) {
        tovimar::DiscoveredReceiver receiver = tovimar::receiver_from_answer(answer);
        benchmark::DoNotOptimize(receiver.model);
    }
}
BENCHMARK(BM_ReceiverFromAnswer);

// One tovimar-announce in the receiver namespace, ended by its process id.
class Announcer {
  public:
    explicit Announcer(std::string label) {
        std::vector<std::string> command = {getenv("TOVIMAR_NETNS_RECEIVER_EXEC"),
                                            TOVIMAR_ANNOUNCE_PATH,
                                            "--instance",
                                            std::move(label),
                                            "--port",
                                            "47600",
                                            "--id",
                                            "bench"};
        std::vector<char*> argv;
        for (std::string& part : command) {
            argv.push_back(part.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Announcer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

bool in_private_network(benchmark::State& state) {
    if (getenv("TOVIMAR_NETNS_RECEIVER_EXEC") == nullptr) {
        state.SkipWithError("needs the private network of scripts/lib/netns.sh");
        return false;
    }
    return true;
}

// Starts a browser and waits for its first answer; the wall time goes to the benchmark.
void time_first_answer(benchmark::State& state) {
    const auto started = std::chrono::steady_clock::now();
    auto browser = tovimar::start_avahi_browser(std::string(tovimar::kReceiverServiceType));
    if (!browser) {
        state.SkipWithError(browser.error().c_str());
        return;
    }
    const auto answer = (*browser)->next_answer(started + kAnswerWait);
    if (!answer) {
        state.SkipWithError("no answer within the browse time");
        return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void BM_FirstAnswerFromKnownReceiver(benchmark::State& state) {
    if (!in_private_network(state)) {
        return;
    }
    Announcer announcer("Bench Known TV");
    if (!announcer.started()) {
        state.SkipWithError("could not start the announcer");
        return;
    }
    // The first browse waits for the announcement; the measured ones find it known.
    auto warm = tovimar::browse_receivers(kAnswerWait);
    for (auto _ : state) {
        time_first_answer(state);
    }
}
BENCHMARK(BM_FirstAnswerFromKnownReceiver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_FirstAnswerFromNewReceiver(benchmark::State& state) {
    if (!in_private_network(state)) {
        return;
    }
    int round = 0;
    for (auto _ : state) {
        // Withdrawn receivers linger in the sender's cache for about a second; let them go, so
        // that the first answer is the new receiver's (the wait is outside the measured time).
        std::this_thread::sleep_for(kWithdrawalWait);
        Announcer announcer("Bench New TV " + std::to_string(round++));
        time_first_answer(state);
    }
}
BENCHMARK(BM_FirstAnswerFromNewReceiver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
