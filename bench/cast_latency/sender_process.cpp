/*
 * Runs a sender as a child process, copies its standard output into a file on a thread of its own,
 * and reads its CPU time and peak memory from /proc. The copying thread starts in the constructor
 * and, when the output ends, sets the flag that running() and wait_for_exit read. end() signals
 * the child, unblocks and joins that thread, then ends the child.
 */
#include "bench/cast_latency/sender_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "core/common/proc_files.hpp"

namespace tovimar::cast_latency {

namespace {

// How often a wait looks whether the child has ended.
constexpr std::chrono::milliseconds kExitPoll{20};
// Bytes of the sender's output taken at a time.
constexpr std::size_t kOutputChunk = 16 * 1024;

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) {
    const auto line = read_proc_file(pid, "stat");
    if (!line) {
        return std::nullopt;
    }
    // utime and stime, in clock ticks.
    const auto user = proc_stat_field(*line, 14);
    const auto system = proc_stat_field(*line, 15);
    const auto user_ticks = user ? parse_whole_number<std::uint64_t>(*user) : std::nullopt;
    const auto system_ticks = system ? parse_whole_number<std::uint64_t>(*system) : std::nullopt;
    if (!user_ticks || !system_ticks) {
        return std::nullopt;
    }
    // The two tick counts are summed and divided by the ticks per second: 250 user and 50 system
    // ticks at 100 per second give 3.0 seconds.
    return static_cast<double>(*user_ticks + *system_ticks) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> process_peak_rss(pid_t pid) {
    const auto status = read_proc_file(pid, "status");
    const auto kilobytes = status ? proc_status_kilobytes(*status, "VmHWM") : std::nullopt;
    // VmHWM is given in kilobytes: 2048 becomes 2,097,152 bytes.
    return kilobytes ? std::optional<std::uint64_t>(*kilobytes * 1024) : std::nullopt;
}

Result<std::unique_ptr<SenderProcess>, std::string> SenderProcess::start(
    const std::vector<std::string>& argv, const std::filesystem::path& output) {
    if (argv.empty()) {
        return unexpected(std::string("no program to start"));
    }
    auto child = ChildProcess::start(argv[0], {argv.begin() + 1, argv.end()});
    if (!child) {
        return unexpected("cannot start " + argv[0] + ": " + child.error());
    }
    child->close_input();
    return std::unique_ptr<SenderProcess>(new SenderProcess(std::move(*child), output));
}

SenderProcess::SenderProcess(ChildProcess child, const std::filesystem::path& output)
    : child_(std::move(child)), pid_(child_.pid()) {
    pump_ = std::thread([this, output] {
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        std::vector<std::uint8_t> buffer(kOutputChunk);
        // A read_output of 0 ends the loop; each chunk is flushed so the file holds what the
        // sender wrote while it still runs.
        while (const std::size_t got = child_.read_output(buffer)) {
            file.write(reinterpret_cast<const char*>(buffer.data()),
                       static_cast<std::streamsize>(got));
            file.flush();
        }
        output_ended_.store(true);
    });
}

SenderProcess::~SenderProcess() {
    end();
}

bool SenderProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(kExitPoll);
    }
    return true;
}

void SenderProcess::end(std::chrono::milliseconds grace) {
    // The pump is joined only once, so a second end(), as from the destructor after an explicit
    // call, returns here.
    if (!pump_.joinable()) {
        return;
    }
    if (running()) {
        ::kill(pid_, SIGINT);
        wait_for_exit(grace);
    }
    child_.interrupt_output();  // a sender that lingers with its output open
    pump_.join();
    child_.end();
}

}  // namespace tovimar::cast_latency
