// tovimar-cast: one cast from the command line, for developers and tests.
//
// It runs a cast through start_cast_thread, prints every CastEvent in its text form (one a line),
// answers a pairing-code request with a line read from standard input, stops cleanly on SIGINT or
// SIGTERM (a stop, then the result), and prints the result as one JSON line at the end:
// the summary, or {"kind": ..., "message": ...} for a failed cast.
// Exit status: 0 for a summary, 1 for a cast error, 2 for bad flags.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sender/cast_handle.hpp"
#include "tools/cast/cast_flags.hpp"

namespace {

using namespace tovimar;

// The summary's fields in their declaration order.
nlohmann::ordered_json summary_json(const CastSummary& s) {
    nlohmann::ordered_json json;
    if (s.receiver_stats) {
        json["receiver_stats"] = {{"decode_ms", s.receiver_stats->decode_ms},
                                  {"dropped", s.receiver_stats->dropped},
                                  {"fps", s.receiver_stats->fps}};
    } else {
        json["receiver_stats"] = nullptr;
    }
    json["encode_latencies_ms"] = s.encode_latencies_ms;
    json["encoder"] = s.encoder;
    json["end_reason"] = s.end_reason;
    json["video_packets_sent"] = s.video_packets_sent;
    json["video_packets_dropped"] = s.video_packets_dropped;
    json["repeated_frames"] = s.repeated_frames;
    json["reconnects"] = s.reconnects;
    json["video_bytes"] = s.video_bytes;
    json["duration_s"] = s.duration_s;
    json["frames_arrived"] = s.frames_arrived;
    json["frames_taken"] = s.frames_taken;
    json["audio_packets"] = s.audio_packets;
    json["final_bitrate"] = s.final_bitrate;
    json["bitrate_changes"] = s.bitrate_changes;
    json["stage_timings"] = nlohmann::ordered_json::array();
    for (const StageFigures& stage : s.stage_timings) {
        json["stage_timings"].push_back({{"stage", stage.stage},
                                         {"count", stage.count},
                                         {"p50_ms", stage.p50_ms},
                                         {"p95_ms", stage.p95_ms}});
    }
    return json;
}

std::mutex output_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto config = cast_tool::parse_cast_flags(args, std::cin);
    if (!config) {
        std::cerr << "tovimar-cast: " << config.error() << "\n" << cast_tool::kUsage;
        return 2;
    }

    // Signals are taken by one thread of ours (sigwait), never by the engine's threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    StatusCallback on_status = [](CastEvent event) { print_line(cast_event_text(event)); };
    CodeCallback on_code = [](const std::string&) -> std::optional<std::string> {
        {
            std::lock_guard lock(output_mutex);
            std::cerr << "type the pairing code that the receiver shows: " << std::flush;
        }
        std::string code;
        if (!std::getline(std::cin, code)) {
            return std::nullopt;
        }
        return code;
    };

    CastHandle handle = start_cast_thread(std::move(config).value(), on_status, on_code);

    std::atomic<bool> finished{false};
    std::thread signal_watch([&signals, &finished, stop = handle.stop] {
        const timespec poll{0, 100'000'000};  // looks at `finished` ten times a second
        while (!finished.load()) {
            if (sigtimedwait(&signals, nullptr, &poll) > 0) {
                request_stop(stop);
            }
        }
    });

    CastResult result = join_cast_thread(std::move(handle));
    finished.store(true);
    signal_watch.join();

    if (result) {
        print_line(summary_json(*result).dump());
        return 0;
    }
    nlohmann::ordered_json error;
    error["kind"] = result.error().kind;
    error["message"] = result.error().message;
    print_line(error.dump());
    return 1;
}
