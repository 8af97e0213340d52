#include "app/services/start_sign.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/services/guarded_run.hpp"
#include "app/services/program_run.hpp"
#include "app/services/text.hpp"

extern char** environ;

namespace tovimar::app::services {

namespace {

constexpr std::string_view kSign = "started\n";
// The descriptor number the program finds the pipe at.
constexpr int kSignDescriptor = 3;
// How long a program that closed the pipe without the sign gets to end by itself.
constexpr std::chrono::milliseconds kEndGrace{2000};

long long milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
}

// The wait status of a program that someone else collected: not known.
constexpr int kUnknownStatus = -1;
// What a version check keeps of the program's output.
constexpr std::size_t kVersionOutputLimit = 4096;

std::string end_text(int status) {
    if (status == kUnknownStatus) {
        return "it ended with an unknown exit status";
    }
    if (WIFEXITED(status)) {
        return "it ended with exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "it was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "it ended";
}

std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// Waits for the program to end by itself for a while; its wait status (kUnknownStatus when it can
// no longer be waited for: someone else reaped it), or nothing when it still runs.
std::optional<int> wait_a_while(int pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return kUnknownStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends the program and everything it started (its session's process group), and reaps it.
void end_program(int pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct PipeEnds {
    int reading = -1;
    int writing = -1;
};

// A pipe whose writing end lies above the descriptor numbers a child gets, so that the child's
// dup2 always makes a fresh descriptor.
Result<PipeEnds, std::string> child_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return unexpected(system_error_text(errno));
    }
    const int writing = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    if (writing < 0) {
        ::close(ends[0]);
        return unexpected(system_error_text(errno));
    }
    return PipeEnds{ends[0], writing};
}

// Starts the program with the arguments in a session of its own, with the default signal handling,
// the pipe's writing end as descriptor `as` and /dev/null for the other standard descriptors; no
// other descriptor of ours. The pipe's writing end is closed here. The process id, or the
// system's text when it cannot be started.
Result<int, std::string> spawn_with_pipe(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, int writing,
                                         int as) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing, as);
    posix_spawn_file_actions_addclosefrom_np(&actions, std::max(as, 2) + 1);
    const std::string path = program.string();
    std::vector<char*> argv = argv_of(path, arguments);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(writing);
    if (spawned != 0) {
        return unexpected(system_error_text(spawned));
    }
    return static_cast<int>(pid);
}

}  // namespace

int take_start_sign(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != kStartSignSwitch) {
            continue;
        }
        const std::string_view number = argv[i + 1];
        if (number.empty() || number.size() > 4 ||
            number.find_first_not_of("0123456789") != std::string_view::npos) {
            return -1;
        }
        const int fd = std::stoi(std::string(number));
        if (fd <= 2 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            return -1;
        }
        return fd;
    }
    return -1;
}

void give_start_sign(int& fd) {
    if (fd < 0) {
        return;
    }
    const ssize_t written = ::write(fd, kSign.data(), kSign.size());
    (void)written;  // an updater that is gone no longer waits
    ::close(fd);
    fd = -1;
}

Result<SignedStart, std::string> start_awaiting_sign(const std::filesystem::path& program) {
    auto ends = child_pipe();
    if (!ends) {
        return unexpected(ends.error());
    }
    auto pid = spawn_with_pipe(program, {kStartSignSwitch, std::to_string(kSignDescriptor)},
                               ends->writing, kSignDescriptor);
    if (!pid) {
        ::close(ends->reading);
        return unexpected(pid.error());
    }
    return SignedStart{*pid, ends->reading};
}

Result<std::string, std::string> check_program_starts(const std::filesystem::path& program,
                                                      std::chrono::milliseconds limit) {
    auto run = run_guarded(program, {kVersionSwitch}, limit, kVersionOutputLimit);
    if (!run) {
        return unexpected("it cannot be started: " + run.error());
    }
    if (!run->ended) {
        return unexpected("it did not end within " + seconds_text(limit));
    }
    if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
        return unexpected(end_text(run->status));
    }
    // It goes into the log: one line of text.
    return trim_white(utf8_lossy(first_line(run->output)));
}

Result<void, std::string> await_start_sign(SignedStart& started, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    bool ended_pipe = false;
    while (!ended_pipe && received.size() < kSign.size()) {
        pollfd wait{started.sign_fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(milliseconds_left(deadline)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the time is up
        }
        char buffer[16];
        const ssize_t read = ::read(started.sign_fd, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            ended_pipe = true;
        } else {
            received.append(buffer, static_cast<std::size_t>(read));
        }
    }
    ::close(started.sign_fd);
    started.sign_fd = -1;
    if (received.starts_with(kSign)) {
        return {};
    }
    if (ended_pipe) {
        if (const auto status = wait_a_while(started.pid, kEndGrace)) {
            return unexpected(end_text(*status));
        }
        end_program(started.pid);
        return unexpected(std::string("it closed its sign without giving it"));
    }
    end_program(started.pid);
    return unexpected("it gave no sign of running within " + seconds_text(limit));
}

}  // namespace tovimar::app::services
