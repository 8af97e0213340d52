/*
 * Spawns helper programs with posix_spawnp and an explicit argument vector. run_program connects
 * standard output and error to close-on-exec pipes, then polls both pipes, plus an optional stop
 * descriptor, until both reach end of file. It kills the child on a stop, an output overflow or a
 * failed file write, and reaps it with waitpid only afterwards. start_detached spawns into a new
 * session with all three standard streams on /dev/null and gives the pid to a reaper thread held
 * in a registry that is never destroyed. stop_reaping_detached requests that registry's stop and
 * joins its threads, after which no new reaper is added.
 */
#include "app/services/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/signal_stack.hpp"

// Passed to posix_spawnp so each child gets this process's current environment.
extern char** environ;

namespace tovimar::app::services {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Any descriptor already held is closed before the new one is stored.
    void take(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

// posix_spawn's attributes and file actions, released together.
class SpawnSetup {
  public:
    // Every child starts with an empty signal mask, all signals at their default action and
    // /dev/null as standard input. SETSID is added only for detached children.
    SpawnSetup(bool new_session) {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) {
            flags |= POSIX_SPAWN_SETSID;
        }
        posix_spawnattr_setflags(&attributes_, flags);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

    // Every descriptor above standard error is closed in the child.
    void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// write may accept only part of the data, so this loops until everything is written. A false
// return leaves errno as set by the failing write.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The threads that collect detached children, stopped and joined when the program ends.
struct Reapers {
    std::mutex mutex;
    std::vector<std::thread> threads;
    StopSignal stop;
};

// Never destroyed: a test program may end with reapers still waiting.
Reapers& detached_reapers() {
    static Reapers* reapers = new Reapers;
    return *reapers;
}

// How often a reaper looks whether its child has ended.
constexpr auto kReaperLook = std::chrono::milliseconds(200);

}  // namespace

// The spawn functions take non-const char pointers, hence the casts; the vector ends with the null
// that execve-style argument lists need.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

std::string system_error_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not point into buffer, so the string is
    // built from the return value.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

Result<ProgramOutcome, std::string> run_program(const ProgramRun& run) {
    // A stop requested before the start means no child is spawned at all.
    if (run.stop != nullptr && run.stop->requested()) {
        return unexpected(std::string(kStoppedText));
    }
    Descriptor file;
    if (run.output_file) {
        // O_NOFOLLOW refuses a symbolic link as the final name, and O_TRUNC replaces any earlier
        // content.
        file.take(::open(run.output_file->c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.get() < 0) {
            return unexpected(system_error_text(errno));
        }
    }
    int output_pipe[2];
    int error_pipe[2];
    // Close-on-exec keeps these ends out of any other program spawned at the same time; adddup2
    // gives the child copies on 1 and 2 without that flag.
    if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
        return unexpected(system_error_text(errno));
    }
    Descriptor output_read(output_pipe[0]);
    Descriptor output_write(output_pipe[1]);
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        return unexpected(system_error_text(errno));
    }
    Descriptor error_read(error_pipe[0]);
    Descriptor error_write(error_pipe[1]);

    SpawnSetup setup(false);
    posix_spawn_file_actions_adddup2(setup.actions(), output_write.get(), 1);
    posix_spawn_file_actions_adddup2(setup.actions(), error_write.get(), 2);
    // Added after the dup2 actions, so only descriptors 0 to 2 survive into the child.
    setup.close_the_rest();
    std::vector<char*> argv = argv_of(run.program, run.arguments);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, run.program.c_str(), setup.actions(), setup.attributes(),
                                     argv.data(), environ);
    // The parent's write ends must be closed, or the reads below would never see end of file and
    // the loop would not end.
    output_write.reset();
    error_write.reset();
    if (spawned != 0) {
        return unexpected(system_error_text(spawned));
    }

    ProgramOutcome outcome;
    std::size_t output_bytes = 0;
    bool killed = false;
    bool stopped = false;
    bool file_failed = false;
    int write_error = 0;
    std::array<char, 65536> buffer{};
    // The two pipes, then the stop's descriptor (when there is one to watch).
    const int stop_fd = run.stop != nullptr ? run.stop->fd() : -1;
    // poll ignores entries whose fd is negative; that is how a finished pipe, or a missing stop
    // descriptor, drops out.
    std::array<pollfd, 3> waiting{pollfd{output_read.get(), POLLIN, 0},
                                  pollfd{error_read.get(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    // Without a descriptor the stop is looked at a few times a second.
    const int poll_limit_ms = run.stop != nullptr && stop_fd < 0 ? 100 : -1;
    int open_pipes = 2;
    // The loop ends when both pipes close, not when the child exits, so anything still holding a
    // write end keeps it running.
    while (open_pipes > 0) {
        // This kills at most once. Setting the stop entry to -1 stops poll from reporting that
        // descriptor again.
        if (!stopped && run.stop != nullptr && run.stop->requested()) {
            ::kill(pid, SIGKILL);
            killed = true;
            stopped = true;
            waiting[2].fd = -1;
        }
        if (::poll(waiting.data(), waiting.size(), poll_limit_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // A hang-up also sets revents; the following read then returns 0 and closes the entry.
            if (waiting[i].fd < 0 || waiting[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(waiting[i].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file, or a read error other than EINTR, marks this pipe as finished. The
            // Descriptor still owns it and closes it on return.
            if (got <= 0) {
                waiting[i].fd = -1;
                --open_pipes;
                continue;
            }
            const auto size = static_cast<std::size_t>(got);
            if (i == 1) {
                // min keeps the subtraction from wrapping. Example: with a limit of 65,536, 65,000
                // bytes kept and a 1,000-byte chunk, room is 536 and 464 bytes are dropped. The
                // pipe is still drained either way.
                const std::size_t room =
                    run.error_limit - std::min(run.error_limit, outcome.errors.size());
                outcome.errors.append(buffer.data(), std::min(size, room));
                continue;
            }
            // Once the child has been killed, output is still read so the pipe drains, but it is
            // dropped.
            if (killed) {
                continue;
            }
            output_bytes += size;
            // Example: with the 4 MiB limit, the chunk that takes the total past 4,194,304 bytes
            // is neither stored nor written; only the output before it is kept.
            if (output_bytes > run.output_limit) {
                ::kill(pid, SIGKILL);
                killed = true;
                outcome.output_over_limit = true;
                continue;
            }
            if (run.output_file) {
                // errno is captured at once, before kill or anything else can overwrite it.
                if (!file_failed && !write_all(file.get(), buffer.data(), size)) {
                    write_error = errno;
                    file_failed = true;
                    ::kill(pid, SIGKILL);
                    killed = true;
                }
            } else {
                outcome.output.append(buffer.data(), size);
            }
        }
    }
    int status = 0;
    // Reaping happens only after both pipes have closed; EINTR is retried so the child is not left
    // unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A stop outranks a file failure, which in turn outranks the exit status; an output overflow
    // still returns an outcome.
    if (stopped) {
        return unexpected(std::string(kStoppedText));
    }
    if (file_failed) {
        return unexpected(system_error_text(write_error));
    }
    // If the status shows neither an exit nor a signal, exited stays false and signal stays 0.
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

Result<int, std::string> start_detached(const std::string& program,
                                        const std::vector<std::string>& arguments) {
    // Its own session and process group keep signals sent to our group from reaching it.
    SpawnSetup setup(true);
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
    setup.close_the_rest();
    std::vector<char*> argv = argv_of(program, arguments);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                     argv.data(), environ);
    // A failed spawn returns before any reaper is added.
    if (spawned != 0) {
        return unexpected(system_error_text(spawned));
    }
    // Collect its exit status whenever it ends, so that it never lingers as a zombie; once the
    // program is ending the reaper lets go (a child still running is collected by the system after
    // we are gone, as the updater that waits for our end always is).
    Reapers& reapers = detached_reapers();
    // The stop check and the emplace happen under the lock, so stop_reaping_detached cannot swap
    // the list between them and miss a thread.
    std::lock_guard lock(reapers.mutex);
    if (!reapers.stop.requested()) {
        try {
            // The registry is captured by reference; it is never destroyed, so it outlives every
            // thread.
            reapers.threads.emplace_back([pid, &reapers] {
                const ThreadSignalStack signal_stack;
                for (;;) {
                    int status = 0;
                    // WNOHANG lets the thread alternate between looking at the child and watching
                    // the stop. Any error other than EINTR, such as the child already having been
                    // reaped elsewhere, ends the thread.
                    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
                    if (ended == pid || (ended < 0 && errno != EINTR)) {
                        return;
                    }
                    // A true result ends the thread without collecting the child; otherwise it
                    // looks again after kReaperLook.
                    if (reapers.stop.wait_for(kReaperLook)) {
                        return;
                    }
                }
            });
        } catch (const std::system_error&) {
            // No reaper: the child stays a zombie once it ends, until the program ends.
        }
    }
    return static_cast<int>(pid);
}

void stop_reaping_detached() {
    Reapers& reapers = detached_reapers();
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(reapers.mutex);
        // The request and the swap happen under the lock; joining happens outside it, so
        // start_detached callers are not held for up to a look period.
        reapers.stop.request();
        joining.swap(reapers.threads);
    }
    // The stop is never reset, so a later start_detached still spawns its child but adds no
    // reaper.
    for (std::thread& thread : joining) {
        thread.join();
    }
}

}  // namespace tovimar::app::services
