// POSIX layer of ChildProcess: posix_spawnp with pipes, poll with time-outs, SIGKILL by pid.
// (posix_spawn_file_actions_addclosefrom_np: glibc 2.34 and later.)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/encode/child_process.hpp"

extern char** environ;

namespace tovimar {
namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which ends the process by default.
// The sender wants the write's error instead, in every thread, so it ignores the signal once.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

// How often a blocked write asks its caller whether to give up.
constexpr int kGiveUpCheckMs = 50;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::start(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
    ignore_sigpipe_once();
    ChildProcess child;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int wake[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        for (int fd : {input[0], input[1], output[0], output[1], wake[0], wake[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return unexpected(system_text(error));
    }
    child.input_fd_ = input[1];
    child.output_fd_ = output[0];
    child.wake_read_fd_ = wake[0];
    child.wake_write_fd_ = wake[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program gets its two pipes and our standard error, and nothing else: descriptors that
    // other libraries opened without close-on-exec (Asio's sockets among them) would otherwise
    // live on in it, and a receiver's connection would not close while the program runs.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with no signal blocked (the caller may block SIGINT and SIGTERM to wait
    // for them) and with the default action for the signals that end it: it should stop when its
    // output has no reader, and when it is told to.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    posix_spawnattr_setsigmask(&attributes, &nothing_blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int status =
        posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(input[0]);
    close(output[1]);
    if (status != 0) {
        return unexpected(system_text(status));
    }
    child.pid_ = pid;
    const int flags = fcntl(child.input_fd_, F_GETFL);
    fcntl(child.input_fd_, F_SETFL, flags | O_NONBLOCK);
    return child;
}

Result<void, std::string> ChildProcess::write_input(std::span<const std::uint8_t> bytes,
                                                    std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& give_up) {
    if (input_fd_ < 0) {
        return unexpected(system_text(EBADF));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t written = write(input_fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(system_text(errno));
        }
        const int left = remaining_ms(deadline);
        const int wait = give_up ? std::min(left, kGiveUpCheckMs) : left;
        pollfd ready{input_fd_, POLLOUT, 0};
        const int polled = wait > 0 ? poll(&ready, 1, wait) : 0;
        if (polled == 0 && remaining_ms(deadline) == 0) {
            return unexpected("no input taken for " + std::to_string(timeout.count()) + " ms");
        }
        if (polled == 0) {
            if (give_up()) {
                return unexpected(std::string("the picture was abandoned"));
            }
            continue;
        }
        if (polled < 0 && errno != EINTR) {
            return unexpected(system_text(errno));
        }
        // Ready, or the reader has gone (POLLERR): the next write tells which.
    }
    return {};
}

void ChildProcess::close_input() {
    close_fd(input_fd_);
}

std::size_t ChildProcess::read_output(std::span<std::uint8_t> buffer) {
    if (output_fd_ < 0 || buffer.empty()) {
        return 0;
    }
    for (;;) {
        pollfd ready[2] = {{output_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
        const int polled = poll(ready, 2, -1);
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if (ready[1].revents != 0) {
            return 0;  // interrupted; the wake pipe stays readable for every later call
        }
        const ssize_t got = read(output_fd_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

void ChildProcess::interrupt_output() {
    if (wake_write_fd_ >= 0) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t ignored = write(wake_write_fd_, &wake, 1);
    }
}

void ChildProcess::end() {
    close_input();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

void ChildProcess::close_all() {
    end();
    close_fd(output_fd_);
    close_fd(wake_read_fd_);
    close_fd(wake_write_fd_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      wake_read_fd_(std::exchange(other.wake_read_fd_, -1)),
      wake_write_fd_(std::exchange(other.wake_write_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_all();
        pid_ = std::exchange(other.pid_, -1);
        input_fd_ = std::exchange(other.input_fd_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        wake_read_fd_ = std::exchange(other.wake_read_fd_, -1);
        wake_write_fd_ = std::exchange(other.wake_write_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_all();
}

}  // namespace tovimar
