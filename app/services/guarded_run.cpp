#include "app/services/guarded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "app/services/program_run.hpp"

extern char** environ;

namespace tovimar::app::services {

namespace {

// What the guard tells this process, once.
struct GuardReport {
    enum Kind : int { ended = 1, not_started = 2 };
    int kind = 0;
    int value = 0;  // the wait status, or the errno of the failed start
};

// How often a guard without a process descriptor (a kernel older than 5.3) looks at the program.
constexpr int kGuardLookMs = 50;

// The guard and the program run between fork and exit, in a copy of a process that may have had
// threads: only async-signal-safe calls from here to guard_and_run's end.

// Closes every descriptor from 3 up but the two kept (the update lock among them: the guard must
// not hold it).
void close_all_but(int one, int other) {
    const int low = std::min(one, other);
    const int high = std::max(one, other);
    if (low > 3) {
        ::close_range(3, static_cast<unsigned>(low) - 1, 0);
    }
    if (high > low + 1) {
        ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
}

[[noreturn]] void run_program_in_guard(const char* path, char* const* argv, int output, pid_t guard,
                                       int start_failed) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) {
        ::_exit(127);
    }
    struct sigaction default_handling {};
    default_handling.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &default_handling, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(output, 1) < 0 ||
        ::dup2(null_out, 2) < 0) {
        const int error = errno;
        (void)!::write(start_failed, &error, sizeof error);
        ::_exit(127);
    }
    // Every other descriptor is close-on-exec.
    ::execve(path, argv, environ);
    const int error = errno;
    (void)!::write(start_failed, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void end_group() {
    ::kill(0, SIGKILL);
    ::_exit(1);  // not reached
}

void tell_waiter(int link, GuardReport message) {
    // MSG_NOSIGNAL: a process that is gone must not kill the guard before it ends its group.
    (void)::send(link, &message, sizeof message, MSG_NOSIGNAL);
}

[[noreturn]] void guard_and_run(const char* path, char* const* argv, int link, int output) {
    ::setsid();
    close_all_but(link, output);
    const pid_t guard = ::getpid();
    int start_failed[2];
    if (::pipe2(start_failed, O_CLOEXEC) != 0) {
        tell_waiter(link, {GuardReport::not_started, errno});
        end_group();
    }
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(link);
        ::close(start_failed[0]);
        run_program_in_guard(path, argv, output, guard, start_failed[1]);
    }
    ::close(output);
    ::close(start_failed[1]);
    if (program < 0) {
        tell_waiter(link, {GuardReport::not_started, errno});
        end_group();
    }
    const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    int status = 0;
    for (;;) {
        std::array<pollfd, 2> waiting{pollfd{link, POLLIN, 0}, pollfd{program_fd, POLLIN, 0}};
        const int ready =
            ::poll(waiting.data(), program_fd >= 0 ? 2 : 1, program_fd >= 0 ? -1 : kGuardLookMs);
        if (ready < 0 && errno != EINTR) {
            end_group();
        }
        if (ready > 0 && waiting[0].revents != 0) {
            end_group();  // the process that waits for the answer is gone
        }
        const pid_t ended = ::waitpid(program, &status, WNOHANG);
        if (ended == program) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            end_group();
        }
    }
    int error = 0;
    if (::read(start_failed[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        tell_waiter(link, {GuardReport::not_started, error});
    } else {
        tell_waiter(link, {GuardReport::ended, status});
    }
    end_group();
}

// Keeps what fits of the bytes read.
void keep_output(std::string& output, const char* data, std::size_t size, std::size_t limit) {
    output.append(data, std::min(size, limit - std::min(limit, output.size())));
}

long long guarded_time_left_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<long long>(left.count(), 0);
}

// Reads the rest of the guard's report; false when the guard ended without a whole one.
bool read_report(int link, GuardReport& message) {
    auto* bytes = reinterpret_cast<char*>(&message);
    std::size_t got = 0;
    while (got < sizeof message) {
        const ssize_t read = ::recv(link, bytes + got, sizeof message - got, 0);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    return true;
}

// What the program wrote before it ended and is still in the pipe, up to the limit; never waits
// for more.
void read_what_is_left(int output_fd, std::string& output, std::size_t limit) {
    ::fcntl(output_fd, F_SETFL, ::fcntl(output_fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    std::size_t read_now = 0;
    while (read_now <= limit) {
        const ssize_t read = ::read(output_fd, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return;
        }
        read_now += static_cast<std::size_t>(read);
        keep_output(output, buffer, static_cast<std::size_t>(read), limit);
    }
}

// Ends the guard's group (the guard has not been collected, so its id is still the group's) and
// collects the guard.
void end_guarded(pid_t guard) {
    ::kill(-guard, SIGKILL);
    int status = 0;
    while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
}

// Closes the descriptors it holds when it goes.
struct GuardedDescriptors {
    std::vector<int> fds;
    ~GuardedDescriptors() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

}  // namespace

Result<GuardedOutcome, std::string> run_guarded(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds limit,
                                                std::size_t output_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Everything the guard uses is made before the fork.
    const std::string path = program.string();
    std::vector<char*> argv = argv_of(path, arguments);
    int link[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        return unexpected(system_error_text(errno));
    }
    GuardedDescriptors ours{{link[0], link[1]}};
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return unexpected(system_error_text(errno));
    }
    ours.fds.push_back(output[0]);
    ours.fds.push_back(output[1]);
    const pid_t guard = ::fork();
    if (guard == 0) {
        guard_and_run(path.c_str(), argv.data(), link[1], output[1]);
    }
    if (guard < 0) {
        return unexpected(system_error_text(errno));
    }
    ::close(link[1]);
    ::close(output[1]);
    ours.fds = {link[0], output[0]};

    GuardedOutcome outcome;
    GuardReport message;
    bool output_open = true;
    for (;;) {
        std::array<pollfd, 2> waiting{pollfd{link[0], POLLIN, 0},
                                      pollfd{output_open ? output[0] : -1, POLLIN, 0}};
        const int ready = ::poll(waiting.data(), waiting.size(),
                                 static_cast<int>(guarded_time_left_ms(deadline)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            end_guarded(guard);
            return outcome;  // not ended within the limit
        }
        if (waiting[1].revents != 0) {
            char buffer[4096];
            const ssize_t read = ::read(output[0], buffer, sizeof buffer);
            if (read > 0) {
                keep_output(outcome.output, buffer, static_cast<std::size_t>(read), output_limit);
            } else if (read == 0 || errno != EINTR) {
                output_open = false;
            }
        }
        if (waiting[0].revents != 0) {
            break;
        }
    }
    const bool reported = read_report(link[0], message);
    read_what_is_left(output[0], outcome.output, output_limit);
    end_guarded(guard);
    if (!reported) {
        return unexpected(std::string("its guard ended without an answer"));
    }
    if (message.kind == GuardReport::not_started) {
        return unexpected(system_error_text(message.value));
    }
    outcome.ended = true;
    outcome.status = message.value;
    return outcome;
}

}  // namespace tovimar::app::services
