// tovimar-cast-latency: measures how long a picture takes from the screen to a decoded picture at
// the receiver, and what the sender costs, for our cast and for the ffmpeg pipeline a Linux user
// would otherwise run, on an X screen, and for our cast through the ScreenCast portal on the
// Wayland session of the environment (cast-portal). bench/cast_latency/run drives it over every
// kind of screen and frame rate.
//
//   tovimar-cast-latency measure --pipeline cast|ffmpeg|cast-portal [--display :N] --out DIR
//       [--content desktop|motion] [--fps N] [--bitrate MBIT] [--seconds S] [--warmup S]
//       [--cast PATH] [--ffmpeg PATH] [--xserver-pid PID] [--sender-cores LIST]
//       [--x264-threads N|auto]
//   tovimar-cast-latency table DIR      writes DIR/table.md from the runs' summaries in DIR
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/cast_latency/measurement.hpp"
#include "bench/cast_latency/run_summary.hpp"

namespace {

using namespace tovimar::cast_latency;

int usage() {
    std::cerr
        << "usage: tovimar-cast-latency measure --pipeline cast|ffmpeg|cast-portal [--display :N]\n"
           "           --out DIR\n"
           "           [--content desktop|motion] [--fps N] [--bitrate MBIT] [--seconds S]\n"
           "           [--warmup S] [--cast PATH] [--ffmpeg PATH] [--xserver-pid PID]\n"
           "           [--sender-cores LIST] [--x264-threads N|auto]\n"
           "       tovimar-cast-latency table DIR\n";
    return 2;
}

std::chrono::milliseconds milliseconds_of(const std::string& seconds) {
    return std::chrono::milliseconds(
        static_cast<long long>(std::strtod(seconds.c_str(), nullptr) * 1000));
}

int measure_command(const std::vector<std::string>& arguments) {
    MeasureOptions options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string& flag = arguments[i];
        const std::string& value = arguments[i + 1];
        if (flag == "--pipeline") {
            options.pipeline = value;
        } else if (flag == "--display") {
            options.display = value;
        } else if (flag == "--out") {
            options.out_dir = value;
        } else if (flag == "--content") {
            if (!parse_content(value, options.content)) {
                std::cerr << "unknown content \"" << value << "\" (desktop or motion)\n";
                return 2;
            }
        } else if (flag == "--fps") {
            options.fps = std::atoi(value.c_str());
        } else if (flag == "--bitrate") {
            options.bitrate_mbps = std::strtod(value.c_str(), nullptr);
        } else if (flag == "--seconds") {
            options.window = milliseconds_of(value);
        } else if (flag == "--warmup") {
            options.warmup = milliseconds_of(value);
        } else if (flag == "--cast") {
            options.cast_program = value;
        } else if (flag == "--ffmpeg") {
            options.ffmpeg_program = value;
        } else if (flag == "--xserver-pid") {
            options.xserver_pid = std::atoi(value.c_str());
        } else if (flag == "--sender-cores") {
            options.sender_cores = value;
        } else if (flag == "--x264-threads") {
            if (value != "auto" &&
                (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)) {
                std::cerr << "--x264-threads takes a number or \"auto\"\n";
                return 2;
            }
            options.x264_threads = value;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return usage();
        }
    }
    if (arguments.size() % 2 != 0 || options.out_dir.empty() || options.fps < 1 ||
        options.fps > 240 || options.bitrate_mbps <= 0 || options.window.count() <= 0) {
        return usage();
    }
    auto summary = measure(options);
    if (!summary) {
        std::cerr << run_name(options) << ": " << summary.error() << "\n";
        return 1;
    }
    std::cout << to_json(*summary).dump() << "\n";
    return 0;
}

int table_command(const std::filesystem::path& folder) {
    std::vector<RunSummary> runs;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto file_name = entry->path().filename().string();
        if (file_name.ends_with(".summary.json")) {
            std::ifstream file(entry->path());
            runs.push_back(summary_from_json(nlohmann::json::parse(file, nullptr, false)));
        }
    }
    if (error) {
        std::cerr << "cannot read " << folder << ": " << error.message() << "\n";
        return 1;
    }
    std::ofstream(folder / "table.md") << comparison_table(runs);
    std::cout << comparison_table(runs);
    return runs.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return usage();
    }
    if (arguments[0] == "measure") {
        return measure_command({arguments.begin() + 1, arguments.end()});
    }
    if (arguments[0] == "table" && arguments.size() == 2) {
        return table_command(arguments[1]);
    }
    return usage();
}
