#include "core/encode/ffmpeg_encoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/signal_stack.hpp"
#include "core/encode/access_unit_splitter.hpp"
#include "core/encode/child_process.hpp"
#include "core/encode/x264_threads.hpp"

namespace tovimar {
namespace {

// The program to start when "TOVIMAR_FFMPEG" is absent, found through PATH.
constexpr const char* kDefaultProgram = "ffmpeg";
// Largest single read of the program's output; a 1080p key frame fits in a few.
constexpr std::size_t kReadBlockSize = 262'144;

// max(gop / fps, 1) as the shortest decimal text that reads back as the same double.
std::string key_interval_text(const EncoderConfig& config) {
    const double fps = config.fps;
    const double seconds = std::max(static_cast<double>(config.gop) / fps, 1.0);
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), seconds);
    return std::string(text.data(), result.ptr);
}

std::vector<std::string> backend_arguments(Backend backend) {
    switch (backend) {
        case Backend::Amf:
            return {"-c:v",
                    "h264_amf",
                    "-usage",
                    "ultralowlatency",
                    "-quality",
                    "speed",
                    "-rc",
                    "cbr",
                    "-bf",
                    "0",
                    "-async_depth",
                    "1",
                    "-forced_idr",
                    "1",
                    "-header_spacing",
                    "1"};
        case Backend::Nvenc:
            return {"-c:v",         "h264_nvenc", "-preset", "p1",  "-tune", "ll",
                    "-zerolatency", "1",          "-rc",     "cbr", "-bf",   "0"};
        case Backend::Qsv:
            return {"-c:v", "h264_qsv", "-preset", "veryfast", "-look_ahead", "0", "-bf", "0"};
        case Backend::X264:
            return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0"};
    }
    return {};
}

}  // namespace

// Everything the encoder and its reader thread share. It lives on the heap so the encoder can
// move while the reader keeps its address.
struct FfmpegEncoder::State {
    State(ChildProcess started, const FfmpegOptions& settings)
        : process(std::move(started)), options(settings) {}

    ~State() {
        // Close the input, end the program, wake and join the reader: in this order a reader
        // blocked on a program that ignored its closed input still returns.
        process.end();
        process.interrupt_output();
        if (reader.joinable()) {
            reader.join();
        }
    }

    void read_output() {
        AccessUnitSplitter splitter;
        std::vector<std::uint8_t> block(kReadBlockSize);
        for (;;) {
            const std::size_t got = process.read_output(block);
            if (got == 0) {
                break;
            }
            auto units = splitter.feed(std::span(block).first(got));
            if (!units.empty()) {
                std::lock_guard lock(mutex);
                for (auto& unit : units) {
                    ready_units.push_back(std::move(unit));
                }
                ready.notify_all();
            }
        }
        // The unfinished unit is lost with the stream.
        std::lock_guard lock(mutex);
        output_ended = true;
        ready.notify_all();
    }

    ChildProcess process;
    FfmpegOptions options;
    std::deque<std::int64_t> timestamps;  // one per picture written and not yet answered

    std::mutex mutex;  // guards ready_units and output_ended
    std::condition_variable ready;
    std::deque<std::vector<std::uint8_t>> ready_units;
    bool output_ended = false;

    std::thread reader;
};

FfmpegEncoder::FfmpegEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
FfmpegEncoder::FfmpegEncoder(FfmpegEncoder&&) noexcept = default;
FfmpegEncoder& FfmpegEncoder::operator=(FfmpegEncoder&&) noexcept = default;
FfmpegEncoder::~FfmpegEncoder() = default;

std::vector<std::string> FfmpegEncoder::arguments(const EncoderConfig& config, Backend backend) {
    return arguments(config, backend, usable_cores_unless(config.cores));
}

std::vector<std::string> FfmpegEncoder::arguments(const EncoderConfig& config, Backend backend,
                                                  unsigned cores) {
    const std::string bitrate = std::to_string(config.bitrate);
    std::vector<std::string> arguments = {
        "-hide_banner",
        "-loglevel",
        "error",
        "-fflags",
        "nobuffer",
        "-flags",
        "low_delay",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "nv12",
        "-s",
        std::to_string(config.width) + "x" + std::to_string(config.height),
        "-r",
        std::to_string(config.fps),
        "-i",
        "-"};
    for (auto& argument : backend_arguments(backend)) {
        arguments.push_back(std::move(argument));
    }
    if (backend == Backend::X264) {
        // The same slices as the in-process x264; hardware encoders keep their own threading.
        arguments.push_back("-threads");
        arguments.push_back(std::to_string(x264_thread_count(cores)));
    }
    for (const auto& argument : {std::string("-b:v"), bitrate, std::string("-maxrate"), bitrate,
                                 std::string("-g"), std::to_string(config.gop)}) {
        arguments.push_back(argument);
    }
    if (backend == Backend::Amf) {
        arguments.push_back("-force_key_frames");
        arguments.push_back("expr:gte(t,n_forced*" + key_interval_text(config) + ")");
    }
    for (const char* argument :
         {"-bsf:v", "h264_metadata=aud=insert", "-flush_packets", "1", "-f", "h264", "-"}) {
        arguments.push_back(argument);
    }
    return arguments;
}

Result<FfmpegEncoder, EncodeError> FfmpegEncoder::spawn(const EncoderConfig& config,
                                                        Backend backend,
                                                        const FfmpegOptions& options) {
    if (config.fps == 0) {
        // The program would refuse a zero rate anyway; the key interval divides by it.
        return unexpected(
            EncodeError{"cannot start ffmpeg: " + std::generic_category().message(EINVAL)});
    }
    const char* configured = std::getenv("TOVIMAR_FFMPEG");
    const std::string program = configured != nullptr ? configured : kDefaultProgram;
    auto process = ChildProcess::start(program, arguments(config, backend));
    if (!process) {
        return unexpected(EncodeError{"cannot start ffmpeg: " + process.error()});
    }
    auto state = std::make_unique<State>(std::move(*process), options);
    try {
        state->reader = std::thread([raw = state.get()] {
            const ThreadSignalStack signal_stack;
            raw->read_output();
        });
    } catch (const std::system_error& error) {
        // No reader, no encoder: the state's destructor ends the program.
        return unexpected(EncodeError{std::string("cannot start ffmpeg: ") + error.what()});
    }
    return FfmpegEncoder(std::move(state));
}

Result<std::vector<EncodedPacket>, EncodeError> FfmpegEncoder::encode(
    std::span<const std::uint8_t> picture, std::int64_t pts) {
    if (!state_ || !state_->process.has_input()) {
        return unexpected(EncodeError{"ffmpeg closed"});
    }
    State& state = *state_;
    const bool trace = std::getenv("TOVIMAR_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "[ffmpeg] writing %zu bytes\n", picture.size());
    }
    auto written =
        state.process.write_input(picture, state.options.write_timeout, state.options.give_up);
    if (!written) {
        // Part of the picture may have gone in; every later picture would be shifted, so the
        // input is closed and the encoder stays failed.
        state.process.close_input();
        return unexpected(EncodeError{"ffmpeg input: " + written.error()});
    }
    if (trace) {
        std::fprintf(stderr, "[ffmpeg] written\n");
    }
    state.timestamps.push_back(pts);
    return take_ready();
}

std::vector<EncodedPacket> FfmpegEncoder::take_ready() {
    if (!state_) {
        return {};
    }
    State& state = *state_;
    std::deque<std::vector<std::uint8_t>> units;
    {
        std::lock_guard lock(state.mutex);
        units.swap(state.ready_units);
    }
    std::vector<EncodedPacket> packets;
    packets.reserve(units.size());
    for (auto& unit : units) {
        EncodedPacket packet;
        if (!state.timestamps.empty()) {
            packet.pts = state.timestamps.front();
            state.timestamps.pop_front();
        }
        packet.key = is_key_unit(unit);
        packet.data = std::move(unit);
        packets.push_back(std::move(packet));
    }
    return packets;
}

bool FfmpegEncoder::wait_for_output(std::chrono::milliseconds timeout) {
    if (!state_) {
        return false;
    }
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    state.ready.wait_for(lock, timeout,
                         [&] { return !state.ready_units.empty() || state.output_ended; });
    return !state.ready_units.empty();
}

bool FfmpegEncoder::output_ended() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->output_ended;
}

void FfmpegEncoder::set_give_up(std::function<bool()> condition) {
    state_->options.give_up = std::move(condition);
}

int FfmpegEncoder::process_id() const {
    return state_->process.pid();
}

}  // namespace tovimar
