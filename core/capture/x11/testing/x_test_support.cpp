/*
 * Starts and ends helper processes for the X11 tests with posix_spawnp: window helpers spoken to
 * through pipes, and a private Xvfb, optionally with jwm. ChildProcess owns a child's pid and pipe
 * ends, splits its output into lines, and on end closes its input before signalling it. TestWindow
 * drives the window helper through ChildProcess, reading "ready 0x<id>" and then one "ok" per
 * command. PrivateXServer learns its display number over fd 3 and runs xrandr and other tools
 * against it, waiting for each to finish.
 */
#include "core/capture/x11/testing/x_test_support.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// The process's own environment, which environment_with copies into each child's.
extern char** environ;

namespace tovimar::xtest {
namespace {

using namespace std::chrono_literals;

// How long a helper may take to show its window or answer a command on a loaded machine.
constexpr auto kHelperTimeout = 20s;

// How long an Xvfb or a window manager may take to come up.
constexpr auto kServerTimeout = 20s;

// Copies our environment except entries whose NAME= prefix matches one in extra, then appends
// extra; e.g. {"DISPLAY=:7"} drops DISPLAY=:0 and adds DISPLAY=:7. Matching includes the '=', so
// DISPLAY does not also drop DISPLAYX=1.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& override_entry : extra) {
            const auto name = override_entry.substr(0, override_entry.find('=') + 1);
            replaced = replaced || text.rfind(name, 0) == 0;
        }
        if (!replaced) {
            env.push_back(text);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into texts, which must outlive their use; the trailing nullptr ends the array
// as exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Starts argv[0] (searched in PATH) with the given fds as its 0, 1 and 3 (-1: /dev/null or none);
// its error output goes to ours when `keep_errors`, else nowhere.
pid_t spawn_with(std::vector<std::string> argv, std::vector<std::string> env, int in_fd, int out_fd,
                 int fd3, bool keep_errors = false) {
    // File actions run in the child before exec, in the order added: 0 and 1 come from the caller
    // or /dev/null, 2 is silenced unless keep_errors, and fd3 lands on 3 for Xvfb's -displayfd 3.
    // dup2 clears close-on-exec on the new number, so O_CLOEXEC pipe ends reach the child only
    // there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!keep_errors) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    }
    pid_t pid = -1;
    auto args = pointers(argv);
    auto envp = pointers(env);
    // posix_spawnp searches PATH for args[0]; on failure pid is -1, which callers test as <= 0.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// After SIGTERM the child gets up to 200 × 10 ms = 2 s to exit and be reaped, then it is killed
// and waited for; pid becomes -1, so a later call returns at once.
void end_process(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A window manager following EWMH sets _NET_SUPPORTING_WM_CHECK on the root; any data in the first
// item counts as running. Each call opens and closes its own connection.
bool window_manager_running(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display),
                       XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                       AnyPropertyType, &type, &format, &count, &remaining, &data);
    const bool running = data != nullptr && count > 0;
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(display);
    return running;
}

}  // namespace

// The child gets to_child's read end as 0 and from_child's write end as 1; our copies of those
// ends are closed so each side sees end of file when the other closes.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        return nullptr;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ =
        spawn_with(argv, environment_with(extra_env), to_child[0], from_child[1], -1, true);
    close(to_child[0]);
    close(from_child[1]);
    child->to_child_ = to_child[1];
    child->from_child_ = from_child[0];
    // Returning nullptr destroys child, whose destructor closes the two ends it kept.
    if (child->pid_ <= 0) {
        return nullptr;
    }
    return child;
}

// end closes the input first, and the output end is closed only after the child has been reaped.
ChildProcess::~ChildProcess() {
    end();
    if (to_child_ >= 0) {
        close(to_child_);
    }
    if (from_child_ >= 0) {
        close(from_child_);
    }
}

// A second call finds to_child_ and pid_ already at -1 and does nothing.
void ChildProcess::end() {
    if (to_child_ >= 0) {
        close(to_child_);  // the helpers end on end of input
        to_child_ = -1;
    }
    end_process(pid_);
}

// After end, or when write stores fewer bytes than the line, the result is false.
bool ChildProcess::write_line(const std::string& line) {
    const std::string text = line + "\n";
    return to_child_ >= 0 &&
           write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Lines already buffered are returned before reading more, so several lines read at once come out
// one per call. poll waits at most the time left; a timeout or interruption loops back to the
// deadline check, while end of file or a read error gives nothing, even with a partial line
// buffered.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{from_child_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t count = read(from_child_, buffer, sizeof buffer);
        if (count <= 0) {
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<std::size_t>(count));
    }
}

// The helper is always given the display first, then the caller's arguments. Its first line must
// start with "ready "; on any failure the returned nullptr destroys window, whose ChildProcess
// ends the helper.
std::unique_ptr<TestWindow> TestWindow::open(const std::string& display,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {test_window_program(), "--display", display};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::unique_ptr<TestWindow> window(new TestWindow());
    window->process_ = ChildProcess::spawn(argv);
    if (!window->process_) {
        return nullptr;
    }
    const auto line = window->process_->read_line(kHelperTimeout);
    if (!line || line->rfind("ready ", 0) != 0) {
        return nullptr;
    }
    // c_str() + 6 skips "ready "; strtoul in base 16 accepts the 0x prefix, e.g. "ready 0x400001"
    // gives 0x400001.
    window->id_ = std::strtoul(line->c_str() + 6, nullptr, 16);
    return window;
}

// Needs process_ from a successful open. Any reply other than exactly "ok" within kHelperTimeout,
// or none, gives false.
bool TestWindow::command(const std::string& text) {
    if (!process_->write_line(text)) {
        return false;
    }
    const auto answer = process_->read_line(kHelperTimeout);
    return answer && *answer == "ok";
}

// Xvfb chooses a free display number and writes it, ending in a newline, to fd 3 through
// -displayfd 3, so no number has to be guessed. TCP is off, and Composite, DAMAGE and RANDR are
// enabled for the capture code.
std::unique_ptr<PrivateXServer> PrivateXServer::start(const std::string& screen,
                                                      bool window_manager) {
    std::unique_ptr<PrivateXServer> server(new PrivateXServer());
    char work_dir[] = "/tmp/tovimar-xserver.XXXXXX";
    if (mkdtemp(work_dir) == nullptr) {
        return nullptr;
    }
    server->work_dir_ = work_dir;
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return nullptr;
    }
    server->server_pid_ = spawn_with(
        {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen, "-nolisten", "tcp",
         "+extension", "Composite", "+extension", "DAMAGE", "+extension", "RANDR"},
        environment_with({}), -1, -1, display_pipe[1]);
    // Our copy of the write end is closed so the read sees end of file if Xvfb exits without
    // writing.
    close(display_pipe[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    // Reads in 100 ms polls until a newline, end of file or kServerTimeout; e.g. "7\n" names
    // display ":7".
    while (server->server_pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{display_pipe[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t count = read(display_pipe[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(count));
        if (number.find('\n') != std::string::npos) {
            break;
        }
    }
    close(display_pipe[0]);
    // Without a newline the number may be incomplete, so it counts as failure; the returned
    // nullptr destroys server, which ends the Xvfb and removes the work dir.
    if (number.empty() || number.find('\n') == std::string::npos) {
        return nullptr;
    }
    server->name_ = ":" + number.substr(0, number.find('\n'));
    if (!window_manager) {
        return server;
    }
    // jwm gets a minimal config file in the work dir and a HOME there, and its wait shares the
    // deadline of the Xvfb start, so both together get kServerTimeout.
    const std::string config = server->work_dir_ + "/jwmrc";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<JWM></JWM>\n";
    server->manager_pid_ = spawn_with(
        {"jwm", "-f", config},
        environment_with({"DISPLAY=" + server->name_, "HOME=" + server->work_dir_}), -1, -1, -1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (window_manager_running(server->name_)) {
            return server;
        }
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// The manager is ended before the server it is a client of; the work dir is removed last, with
// errors ignored.
PrivateXServer::~PrivateXServer() {
    end_process(manager_pid_);
    end_process(server_pid_);
    if (!work_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir_, ignored);
    }
}

// Blocks until the command exits, with its output and errors sent to /dev/null; death by a signal
// or a non-zero exit gives false.
bool PrivateXServer::run(const std::vector<std::string>& argv) const {
    pid_t pid = spawn_with(argv, environment_with({"DISPLAY=" + name_}), -1, -1, -1);
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateXServer::set_screen_size(std::uint32_t width, std::uint32_t height,
                                     std::optional<std::chrono::milliseconds> dark) const {
    // A mode line with small blanking intervals whose pixel clock gives 60 frames a second.
    const std::uint32_t line = width + 100;
    // E.g. 1280×720: lines of 1380 pixels × 740 lines × 60 = 61,272,000 Hz, passed as "61.272000";
    // sync runs from width + 20 to width + 60 and from height + 5 to height + 10.
    const std::uint32_t lines = height + 20;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string mode = size + "_60";
    const std::string megahertz = std::to_string(static_cast<double>(line) * lines * 60 / 1e6);
    // Making a mode that exists already fails; only the switch itself must succeed.
    run({"xrandr", "--newmode", mode, megahertz, std::to_string(width), std::to_string(width + 20),
         std::to_string(width + 60), std::to_string(line), std::to_string(height),
         std::to_string(height + 5), std::to_string(height + 10), std::to_string(lines)});
    // addmode ties the mode to Xvfb's output, named "screen", so that --mode can select it.
    run({"xrandr", "--addmode", "screen", mode});
    if (!dark) {
        return run({"xrandr", "--output", "screen", "--mode", mode});
    }
    // --fb sets the new screen size while the output is off; --nograb leaves the server free
    // between the steps.
    if (!run({"xrandr", "--nograb", "--fb", size, "--output", "screen", "--off"})) {
        return false;
    }
    std::this_thread::sleep_for(*dark);
    return run({"xrandr", "--nograb", "--output", "screen", "--mode", mode});
}

// Each monitor is 640×720 with a physical size of 0 mm after each slash; "right" starts at x 640
// and is bound to no output.
bool PrivateXServer::split_into_halves() const {
    return run({"xrandr", "--setmonitor", "left", "640/0x720/0+0+0", "screen"}) &&
           run({"xrandr", "--setmonitor", "right", "640/0x720/0+640+0", "none"});
}

// The atomic counter is shared by all threads and the pid separates processes, e.g. "Notes
// 4242-3".
std::string unique_title(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// An unset DISPLAY and an empty one both give nothing.
std::optional<std::string> shared_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    return std::string(name);
}

// The path is fixed at build time by the TOVIMAR_TEST_WINDOW_PROGRAM macro.
std::string test_window_program() {
    return TOVIMAR_TEST_WINDOW_PROGRAM;
}

}  // namespace tovimar::xtest
