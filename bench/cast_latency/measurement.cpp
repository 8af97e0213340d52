#include "bench/cast_latency/measurement.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

#include "bench/cast_latency/decode_timing.hpp"
#include "bench/cast_latency/frame_code.hpp"
#include "bench/cast_latency/picture_drawer.hpp"
#include "bench/cast_latency/picture_sources.hpp"
#include "bench/cast_latency/sender_commands.hpp"
#include "bench/cast_latency/sender_process.hpp"

namespace tovimar::cast_latency {

namespace {

using std::chrono::milliseconds;

// How often the observer looks at its stop flag while no picture comes.
constexpr milliseconds kObserverPoll{100};
// How often the run looks for the first readable picture.
constexpr milliseconds kFirstPicturePoll{20};
// How long the cast gets to end by itself and print its summary before it is ended.
constexpr std::chrono::seconds kCastExitWait{8};

double seconds_of(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// One picture the receiver decoded, as the observer saw it.
struct Sighting {
    Instant at;
    std::optional<std::uint16_t> number;  // as read back (16 bits)
    std::uint32_t drawn_then = 0;         // pictures drawn by then, to widen the number
};

// The full picture number of a 16-bit read-back: the latest drawn number with those low bits.
std::uint32_t widen(std::uint16_t number, std::uint32_t drawn_then) {
    if (drawn_then == 0) {
        return number;
    }
    const std::uint32_t latest = drawn_then - 1;
    return latest - ((latest - number) & 0xFFFFU);
}

// Watches one source on a thread of its own and notes every decoded picture it sees.
class DecodeObserver {
  public:
    DecodeObserver(PictureSource& source, const PictureDrawer& drawer)
        : source_(source), drawer_(drawer) {
        thread_ = std::thread([this] { run(); });
    }
    ~DecodeObserver() { stop(); }

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool saw_number() const { return saw_number_.load(); }
    // One more than the highest picture number seen so far (0: none).
    std::uint32_t seen_below() const { return seen_below_.load(); }
    // After stop() only.
    const std::vector<Sighting>& sightings() const { return sightings_; }
    std::uint64_t decoded() const { return decoded_; }
    std::uint64_t unobserved() const { return unobserved_; }

  private:
    void run() {
        while (!stopping_.load()) {
            source_.wait_for_picture(
                decoded_, kObserverPoll,
                [this](std::uint64_t decoded, const test_receiver::Picture& picture) {
                    const Instant now = std::chrono::steady_clock::now();
                    const auto number = read_frame_code(picture, drawer_.width(), drawer_.height());
                    unobserved_ += decoded - decoded_ - 1;
                    decoded_ = decoded;
                    const std::uint32_t drawn_then = drawer_.drawn();
                    sightings_.push_back({now, number, drawn_then});
                    if (number) {
                        saw_number_.store(true);
                        const std::uint32_t above = widen(*number, drawn_then) + 1;
                        if (above > seen_below_.load()) {
                            seen_below_.store(above);
                        }
                    }
                });
        }
    }

    PictureSource& source_;
    const PictureDrawer& drawer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> saw_number_{false};
    std::atomic<std::uint32_t> seen_below_{0};
    std::vector<Sighting> sightings_;  // observer thread until stop()
    std::uint64_t decoded_ = 0;
    std::uint64_t unobserved_ = 0;
    std::thread thread_;
};

// The processors this run may use: all of the machine's, or fewer under taskset.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::optional<double> load_average() {
    std::ifstream file("/proc/loadavg");
    double one_minute = 0;
    if (file >> one_minute) {
        return one_minute;
    }
    return std::nullopt;
}

void write_latencies(const std::filesystem::path& path, std::vector<double> latencies) {
    std::sort(latencies.begin(), latencies.end());
    std::ofstream file(path);
    file << "# latency_ms cumulative_share\n";
    for (std::size_t i = 0; i < latencies.size(); ++i) {
        file << latencies[i] << " " << static_cast<double>(i + 1) / latencies.size() << "\n";
    }
}

}  // namespace

std::string run_name(const MeasureOptions& options) {
    return std::string(content_name(options.content)) + "-" + std::to_string(options.fps) + "-" +
           options.pipeline;
}

Result<RunSummary, std::string> measure(const MeasureOptions& options) {
    if (options.pipeline != kOurCast && options.pipeline != kFfmpegPipeline &&
        options.pipeline != kOurCastPortal) {
        return unexpected("unknown pipeline \"" + options.pipeline +
                          "\" (cast, ffmpeg or cast-portal)");
    }
    // The portal run draws as a client of the Wayland session in the environment, and its cast
    // reads the screen through the ScreenCast portal there.
    const bool on_wayland = options.pipeline == kOurCastPortal;
    const bool our_cast = options.pipeline == kOurCast || on_wayland;
    if (!on_wayland && options.display.empty()) {
        return unexpected(std::string("no X display given"));
    }
    std::error_code ignored;
    std::filesystem::create_directories(options.out_dir, ignored);
    const std::string name = run_name(options);
    const auto sender_output = options.out_dir / (name + ".sender.out");

    auto drawer = open_drawer({on_wayland ? std::string() : options.display, options.content,
                               options.fps, on_wayland ? DesktopKind::Wayland : DesktopKind::X11});
    if (!drawer) {
        return unexpected(drawer.error());
    }

    // The receiving end first, so the sender finds it listening.
    std::unique_ptr<PictureSource> source;
    std::vector<std::string> argv;
    const auto config_dir = options.out_dir / (name + ".cast-config");
    const auto received_stream = options.out_dir / (name + ".received.h264");
    std::filesystem::remove(received_stream, ignored);
    if (our_cast) {
        auto receiver = std::make_unique<CastReceiverSource>(received_stream);
        std::filesystem::create_directories(config_dir, ignored);
        argv = cast_command(options, receiver->port(), receiver->receiver_id(), config_dir);
        source = std::move(receiver);
    } else {
        auto listener = StreamReceiverSource::listen(received_stream);
        if (!listener) {
            return unexpected(listener.error());
        }
        argv =
            ffmpeg_command(options, (*listener)->port(), (*drawer)->width(), (*drawer)->height());
        source = std::move(*listener);
    }

    if (!options.sender_cores.empty()) {
        // taskset sets the cores and then becomes the sender: the process id stays the same.
        argv.insert(argv.begin(), {"taskset", "-c", options.sender_cores});
    }
    (*drawer)->start();
    DecodeObserver observer(*source, **drawer);
    if (on_wayland) {
        // Never the X layer by chance (an X server of another run, XWayland).
        unsetenv("DISPLAY");
        setenv("TOVIMAR_CAPTURE", "portal", 1);
    } else {
        // The sender finds the screen through DISPLAY; this program names its display everywhere.
        setenv("DISPLAY", options.display.c_str(), 1);
        setenv("TOVIMAR_CAPTURE", "x11", 1);
    }
    if (options.pipeline != kFfmpegPipeline && !options.x264_threads.empty()) {
        // The encoder's extra options replace its thread count ("threads=0": the library's own).
        const std::string threads = options.x264_threads == "auto" ? "0" : options.x264_threads;
        setenv("TOVIMAR_ENC_OPTS", ("threads=" + threads).c_str(), 1);
    }
    auto sender = SenderProcess::start(argv, sender_output);
    if (!sender) {
        return unexpected(sender.error());
    }
    const pid_t sender_pid = (*sender)->pid();

    const auto started = std::chrono::steady_clock::now();
    while (!observer.saw_number()) {
        if (!(*sender)->running()) {
            return unexpected(options.pipeline + " ended before a picture arrived; see its " +
                              "error output");
        }
        if (std::chrono::steady_clock::now() - started > options.first_picture_limit) {
            return unexpected("no readable picture reached the receiver within " +
                              std::to_string(options.first_picture_limit.count() / 1000) +
                              " s; see the sender's error output");
        }
        std::this_thread::sleep_for(kFirstPicturePoll);
    }
    std::this_thread::sleep_for(options.warmup);

    RunSummary summary;
    summary.pipeline = options.pipeline;
    summary.content = content_name(options.content);
    summary.fps = options.fps;
    summary.bitrate_mbps = options.bitrate_mbps;
    summary.width = (*drawer)->width();
    summary.height = (*drawer)->height();
    summary.cores = usable_cores();
    summary.load_average = load_average().value_or(0);
    if (!options.sender_cores.empty()) {
        summary.notes.push_back("the sender ran on cores " + options.sender_cores +
                                " only; the X server, drawer and receiver on the others");
    }

    const std::uint32_t first_number = (*drawer)->drawn();
    const auto window_start = std::chrono::steady_clock::now();
    const auto sender_cpu_start = process_cpu_seconds(sender_pid);
    const auto server_cpu_start =
        options.xserver_pid ? process_cpu_seconds(*options.xserver_pid) : std::nullopt;
    const std::uint32_t skipped_start = (*drawer)->skipped_deadlines();

    std::this_thread::sleep_for(options.window);
    if (options.window_until_delivered) {
        const auto limit = std::chrono::steady_clock::now() + options.first_picture_limit;
        while (observer.seen_below() <= first_number && (*sender)->running() &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(kFirstPicturePoll);
        }
    }

    const std::uint32_t end_number = (*drawer)->drawn();
    const auto window_end = std::chrono::steady_clock::now();
    const auto sender_cpu_end = process_cpu_seconds(sender_pid);
    const auto server_cpu_end =
        options.xserver_pid ? process_cpu_seconds(*options.xserver_pid) : std::nullopt;
    summary.sender_peak_rss = process_peak_rss(sender_pid);
    summary.skipped_deadlines = (*drawer)->skipped_deadlines() - skipped_start;
    const double window_s = seconds_of(window_end - window_start);
    summary.window_s = window_s;
    if (sender_cpu_start && sender_cpu_end) {
        summary.sender_cpu_per_s = (*sender_cpu_end - *sender_cpu_start) / window_s;
    } else {
        summary.notes.push_back("the sender ended during the window: no CPU figure");
    }
    if (server_cpu_start && server_cpu_end) {
        summary.xserver_cpu_per_s = (*server_cpu_end - *server_cpu_start) / window_s;
    }

    std::this_thread::sleep_for(options.tail);
    (*drawer)->stop();
    if (our_cast) {
        (*sender)->wait_for_exit(kCastExitWait);
    }
    (*sender)->end();
    observer.stop();

    // The first sighting of each number is when that picture arrived; later ones are repeats.
    std::map<std::uint32_t, Instant> first_seen;
    for (const auto& sighting : observer.sightings()) {
        if (!sighting.number) {
            ++summary.unreadable;
            continue;
        }
        first_seen.try_emplace(widen(*sighting.number, sighting.drawn_then), sighting.at);
    }
    std::vector<double> latencies;
    std::uint64_t early = 0;
    for (std::uint32_t number = first_number; number < end_number; ++number) {
        if ((*drawer)->never_shown(number)) {
            ++summary.never_shown;  // no capture can have seen it: neither drawn nor delivered
            continue;
        }
        const auto seen = first_seen.find(number);
        const auto drawn = (*drawer)->draw_time(number);
        if (seen == first_seen.end() || !drawn) {
            continue;
        }
        const double latency_ms =
            std::chrono::duration<double, std::milli>(seen->second - *drawn).count();
        if (latency_ms < 0) {
            ++early;  // a number misread as a later picture's; never counted as delivered
            continue;
        }
        latencies.push_back(latency_ms);
    }
    summary.drawn = end_number - first_number - summary.never_shown;
    summary.delivered = latencies.size();
    summary.decoded_pictures = observer.decoded();
    summary.unobserved = observer.unobserved();
    summary.latency = latency_figures(latencies);
    if (summary.never_shown > 0) {
        summary.notes.push_back(std::to_string(summary.never_shown) +
                                " pictures were replaced before the display showed them (not "
                                "counted as drawn)");
    }
    if (early > 0) {
        summary.notes.push_back(std::to_string(early) +
                                " pictures were seen before they were drawn (misread numbers)");
    }
    for (const auto& problem : source->problems()) {
        if (summary.notes.size() < 5) {
            summary.notes.push_back("receiver: " + problem);
        }
    }
    if (our_cast) {
        const CastReport report = read_cast_report(sender_output);
        summary.sender_encode = report.encode;
        summary.sender_stages = report.stages;
        if (!report.encoder.empty()) {
            summary.notes.push_back("encoder " + report.encoder);
        } else {
            summary.notes.push_back("the cast printed no summary (see its .sender.out)");
        }
    }
    // The receiver is done with the stream once the source is gone.
    source.reset();
    summary.receiver_decode = time_decoding(received_stream);
    if (const auto slices = slices_per_picture(received_stream)) {
        std::ostringstream note;
        note << std::fixed << std::setprecision(1) << *slices << " slices per picture";
        if (options.pipeline == kOurCast) {
            note << " (x264 threads: "
                 << (options.x264_threads.empty() ? "the cast's rule" : options.x264_threads)
                 << ")";
        }
        summary.notes.push_back(note.str());
    }
    std::filesystem::remove(received_stream, ignored);
    write_latencies(options.out_dir / (name + ".latencies"), latencies);
    std::ofstream(options.out_dir / (name + ".summary.json")) << to_json(summary).dump(2) << "\n";
    std::filesystem::remove_all(config_dir, ignored);
    return summary;
}

}  // namespace tovimar::cast_latency
