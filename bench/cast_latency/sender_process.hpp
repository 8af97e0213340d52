// SenderProcess: the sending side under measurement (our cast tool or the ffmpeg pipeline) as a
// child process, started through the project's ChildProcess, with what the kernel accounts for it:
// CPU time (user + system, from /proc/<pid>/stat) and peak resident memory (VmHWM, from
// /proc/<pid>/status).
//
// Its standard output is pumped into a file by a thread of its own, so a chatty sender never
// blocks on a full pipe; its standard error is the measurer's own. It takes no input. It is ended
// by its process id only: SIGINT first (both senders finish cleanly on it), SIGKILL if it lingers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/result.hpp"
#include "core/encode/child_process.hpp"

namespace tovimar::cast_latency {

// CPU seconds (user + system) a process has used so far; nothing when it is gone.
std::optional<double> process_cpu_seconds(pid_t pid);
// Its peak resident memory in bytes (VmHWM); nothing when it is gone.
std::optional<std::uint64_t> process_peak_rss(pid_t pid);

class SenderProcess {
  public:
    // Starts `argv` (the program first) in this process's environment; its standard output goes
    // to `output`.
    static Result<std::unique_ptr<SenderProcess>, std::string> start(
        const std::vector<std::string>& argv, const std::filesystem::path& output);
    ~SenderProcess();
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True until it has closed its output, which it does when it ends.
    bool running() const { return !output_ended_.load(); }
    // Waits at most `timeout` for it to end by itself; true when it did.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;
    // Ends it (SIGINT, then SIGKILL after `grace`) and reaps it.
    void end(std::chrono::milliseconds grace = std::chrono::seconds(3));

  private:
    SenderProcess(ChildProcess child, const std::filesystem::path& output);

    ChildProcess child_;
    pid_t pid_;
    std::atomic<bool> output_ended_{false};
    std::thread pump_;
};

}  // namespace tovimar::cast_latency
