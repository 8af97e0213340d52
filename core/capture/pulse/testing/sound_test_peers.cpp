/*
 * Starts the processes behind the test peers with fork and exec, and ends them by process id.
 * TonePlayer either execs the player as a direct child that is killed when its parent dies, or
 * forks twice so the player's parent exits at once and sends the player's pid back through a pipe.
 * PrivateSoundServer writes a startup script into a fresh temporary folder, starts pulseaudio
 * there with its own environment and log, polls it with pactl until it answers, and on destruction
 * kills it and deletes the folder. Argument and environment arrays are built before fork, so the
 * child only redirects output and execs.
 */
#include "core/capture/pulse/testing/sound_test_peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace tovimar::pulse::testing {
namespace {

// A forgotten player ends by itself after this long.
constexpr const char* kPlayerLifetimeSeconds = "60";

// The pointers point into the strings' own buffers and end with the nullptr that exec needs; they
// stay valid only while `texts` lives unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::vector<std::string> tone(int hertz) {
    return {"--frequency", std::to_string(hertz)};
}

TonePlayer::TonePlayer(std::vector<std::string> args, bool detached) : detached_(detached) {
    // The program path becomes argv[0], and the lifetime arguments go last.
    args.insert(args.begin(), TONE_PLAYER_PATH);
    args.insert(args.end(), {"--seconds", kPlayerLifetimeSeconds});
    std::vector<char*> argv = pointers_to(args);
    // Only the detached path writes to it: the intermediate child sends the grandchild's pid,
    // which the parent cannot learn from its own fork.
    int report[2];
    if (pipe(report) != 0) {
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (!detached) {
            // The direct child gets SIGKILL when its parent dies, and it closes the unused write
            // end before exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(report[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Because the intermediate child exits right after this fork, the player is orphaned and
        // re-parented away from the test process.
        const pid_t player = fork();
        if (player == 0) {
            close(report[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        (void)!write(report[1], &player, sizeof player);
        _exit(0);
    }
    // The parent closes its write end, so the read sees end-of-file if the child exits without
    // writing.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return;
    }
    if (detached) {
        pid_t player = -1;
        // A short read leaves pid_ at -1, and the destructor then signals nothing.
        if (read(report[0], &player, sizeof player) == static_cast<ssize_t>(sizeof player)) {
            pid_ = player;
        }
        // Reaps the intermediate child, which exits right after writing.
        waitpid(child, nullptr, 0);
    } else {
        pid_ = child;
    }
    close(report[0]);
}

// Sends SIGTERM only; just a direct child is waited for here.
TonePlayer::~TonePlayer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!detached_) {
            waitpid(pid_, nullptr, 0);  // a detached player is reaped by its new parent
        }
    }
}

PrivateSoundServer::PrivateSoundServer() {
    // mkdtemp replaces the X's with a unique name and creates the folder. On failure dir_ stays
    // empty, no server starts and the destructor deletes nothing.
    char dir_template[] = "/tmp/tovimar-pulse-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        return;
    }
    dir_ = dir_template;
    socket_ = dir_ + "/socket";
    const std::string script = dir_ + "/server.pa";
    std::ofstream(script) << "load-module module-null-sink sink_name=private_null rate=48000 "
                             "channels=2\n"
                             "load-module module-null-sink sink_name=private_other rate=48000 "
                             "channels=2\n"
                             "set-default-sink private_null\n"
                             "load-module module-native-protocol-unix socket="
                          << socket_ << " auth-anonymous=1\n";

    std::vector<std::string> args = {"/usr/bin/pulseaudio", "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--system=false",      "-n",
                                     "--file=" + script,    "--log-target=stderr"};
    // Its own home and runtime folder, and no session bus to launch.
    std::vector<std::string> environment = {
        "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"};
    // Copies the inherited environment except the three variables replaced above and PULSE_SERVER,
    // so each replaced name appears only once.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (!text.starts_with("HOME=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
            !text.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !text.starts_with("PULSE_SERVER=")) {
            environment.emplace_back(text);
        }
    }
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(environment);
    // Its chatter goes to a log beside the socket, not into the test's output.
    const int log =
        open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its copy of the log, which the server holds through its own.
    if (log >= 0) {
        close(log);
    }
}

PrivateSoundServer::~PrivateSoundServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Polls every 50 ms and makes at least one pactl attempt even with a zero limit. It gives up early
// when fork failed (pid_ ≤ 0).
bool PrivateSoundServer::wait_until_ready(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pactl("info")) {
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<std::string> PrivateSoundServer::pactl(const std::string& arguments) const {
    // The address is our own temporary folder's socket: no outside text reaches the shell.
    const std::string command = "pactl -s '" + address() + "' " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // A nonzero exit status yields nullopt even when some output was read.
    return pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// pid_ is reset after the reap, so the destructor's call after a test's own stop() does nothing.
void PrivateSoundServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace tovimar::pulse::testing
