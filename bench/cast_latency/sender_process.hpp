// SenderProcess: the sending side under measurement (our cast tool or the ffmpeg pipeline) as a
// child process, with what the kernel accounts for it: CPU time (user + system, from
// /proc/<pid>/stat) and peak resident memory (VmHWM, from /proc/<pid>/status).
//
// The child's output goes to files, so a chatty sender never blocks on a full pipe. It is ended by
// its process id only: SIGINT first (both senders finish cleanly on it), SIGKILL if it lingers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar::cast_latency {

// CPU seconds (user + system) a process has used so far; nothing when it is gone.
std::optional<double> process_cpu_seconds(pid_t pid);
// Its peak resident memory in bytes (VmHWM); nothing when it is gone.
std::optional<std::uint64_t> process_peak_rss(pid_t pid);

class SenderProcess {
  public:
    // Starts `argv` with the environment changed by `environment` (name → value); its standard
    // output and error go to the two files.
    static Result<std::unique_ptr<SenderProcess>, std::string> start(
        const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
        const std::filesystem::path& output, const std::filesystem::path& errors);
    ~SenderProcess();
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while it runs (it may still be a zombie we have not reaped: that counts as ended).
    bool running();
    // Waits at most `timeout` for it to end by itself; true when it did.
    bool wait_for_exit(std::chrono::milliseconds timeout);
    // Ends it (SIGINT, then SIGKILL after `grace`) and reaps it.
    void end(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // Its exit status once it has ended (-signal for a signal).
    std::optional<int> exit_status() const { return status_; }

  private:
    explicit SenderProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::optional<int> status_;
};

}  // namespace tovimar::cast_latency
