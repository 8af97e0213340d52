#include "bench/cast_latency/sender_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/common/proc_files.hpp"

extern char** environ;

namespace tovimar::cast_latency {

namespace {

// How often a wait looks whether the child has ended.
constexpr std::chrono::milliseconds kExitPoll{20};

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
    return static_cast<double>(*user_ticks + *system_ticks) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> process_peak_rss(pid_t pid) {
    const auto status = read_proc_file(pid, "status");
    const auto kilobytes = status ? proc_status_kilobytes(*status, "VmHWM") : std::nullopt;
    return kilobytes ? std::optional<std::uint64_t>(*kilobytes * 1024) : std::nullopt;
}

Result<std::unique_ptr<SenderProcess>, std::string> SenderProcess::start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    const std::filesystem::path& output, const std::filesystem::path& errors) {
    if (argv.empty()) {
        return unexpected(std::string("no program to start"));
    }
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const auto name = variable.substr(0, variable.find('='));
        if (!environment.contains(name)) {
            variables.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment) {
        variables.push_back(name + "=" + value);
    }
    std::vector<char*> argument_pointers;
    for (const auto& argument : argv) {
        argument_pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    argument_pointers.push_back(nullptr);
    std::vector<char*> variable_pointers;
    for (const auto& variable : variables) {
        variable_pointers.push_back(const_cast<char*>(variable.c_str()));
    }
    variable_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr,
                                    argument_pointers.data(), variable_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return unexpected("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    return std::unique_ptr<SenderProcess>(new SenderProcess(pid));
}

SenderProcess::~SenderProcess() {
    end();
}

bool SenderProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return done == 0;
}

bool SenderProcess::wait_for_exit(std::chrono::milliseconds timeout) {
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
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGINT);
    if (wait_for_exit(grace)) {
        return;
    }
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
}

}  // namespace tovimar::cast_latency
